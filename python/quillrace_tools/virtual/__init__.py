"""The virtual GRBL 1.1h controller.

`VirtualGrbl` is the device: bytes from the host go in through `feed()`, reply bytes come out of
`feed()` and `tick()`. It knows nothing about how the bytes travel, so the same core can sit
behind an in-memory transport, a pseudo-terminal or a TCP socket (see `links`). Time is whatever
the caller passes as `now` (the monotonic clock by default), so a test can also step it by hand;
`next_due()` tells when something will next happen on its own.

What it models, as the firmware does on the wire:
- the link's byte rate: at `baudrate` (8N1) each byte takes ten bit times to arrive, and the
  replies leave at the same pace (None: no limit);
- the receive buffer of `rx_buffer_size` (128) bytes: it holds what arrived and was not yet taken
  by the line parser. The parser takes one line at a time and keeps it until it has been executed
  (planned, dwelt, probed...), so while a line waits for planner room or a dwell, the lines
  behind it wait in the buffer. Bytes that arrive while it is full are lost (`auditor`);
- LF and CR both end a line; every line, an empty one included, earns exactly one `ok` or
  `error:N`, in order; spaces, `(...)` and `;` comments are stripped, letters upper-cased, and
  a line of more than 79 characters after that is refused with `error:11`;
- the realtime bytes `?`, `!`, `~`, 0x18 and everything from 0x80 up are taken out of the stream
  wherever they appear (inside a line too) and never occupy the buffer: status, feed hold, cycle
  start, soft reset, safety door (0x84), jog cancel (0x85), feed/rapid/spindle overrides
  (0x90-0x9D), spindle stop during a hold (0x9E), flood coolant toggle (0xA0); mist coolant
  (`M7`, 0xA1) only when built with it (`mist_coolant`), as the default firmware build has none;
- a planner of `planner_blocks` (15) blocks: a move's `ok` comes when it enters the planner; the
  moves run as the firmware plans them (`planner`: accelerations `$120`-`$122`, maximum rates
  `$110`-`$112`, corner speeds from `$11`, a look-ahead that can always stop), `speedup` times
  faster than real (None: no time at all), and `FS:` shows the speed run. Arcs enter as the
  firmware's chord segments (`$12`). `G4 P<s>`, spindle and coolant changes, `G10`, a change of coordinate system, probing
  and `$H` first wait for the planner to empty; during a dwell the status is `Idle`, nothing is
  answered and the lines behind it wait;
- the realtime handler: the firmware acts on realtime bytes in passes of its main loop, and
  a byte only raises a flag until the next pass. The bytes of one write share a pass (the
  firmware reads them in one go), and so do bytes arriving within `realtime_latency` of the
  first one still waiting (a main loop busy for that long), so identical ones count once: two `?` give one report, ten feed +10 steps one step, with the sum
  of the different steps clamped once. A pass answers `?` first (the report shows the state
  before the pass), then acts on door, feed hold and jog cancel, then cycle start, then the
  overrides;
- states `Idle`, `Run`, `Jog`, `Hold:1` (decelerating, `hold_time`) then `Hold:0`, `Home`,
  `Alarm`, `Check`, `Door:N`, `Sleep`; `~` is acted on only once a hold is complete; a hold or a
  jog cancel during a jog ends the jog; once a hold is complete, behind a door and asleep the
  parser reads no line (they wait in the receive buffer, unanswered) and a line waiting for the
  planner waits on;
  `M0` holds once motion ends and is answered on the resume;
- the safety door (0x84, or `door_open`): `[MSG:Check Door]`, `Door:2` while decelerating
  (`~` ignored), then spindle and coolant off and `Door:0` (closed, ready to resume) or
  `Door:1` (still open: `~` ignored until it closes); `~` restores spindle and coolant in
  `Door:3` for `spindle_delay` and `coolant_delay` seconds (no spindle delay in laser mode)
  before motion resumes. A spindle stopped during a hold (0x9E) restarts on the resume with
  `[MSG:Restoring spindle]`;
- refusals as the firmware gives them: `$$` in a cycle or a hold, `$#`, `$N`, `$I`, `$H`,
  settings and other slow `$` commands outside Idle and Alarm: `error:8`; G-code in Alarm or
  during a jog: `error:9`; `$H` with homing disabled: `error:5`; and the G-code parser's codes
  for bad lines (1 to 6, 11, 16, 20 to 38);
- a soft reset takes `reset_time`: `ALARM:3` at once when it interrupts motion, then the `ok` of
  the line in progress (one waiting for planner room, a dwell, a probe: it is cut short, and
  answered as it returns), then everything else in the receive buffer and the planner is
  discarded unanswered, so are the bytes arriving while it resets; a reset while idle or after a
  hold or door has completed keeps the position and raises no alarm; then the banner and either
  `[MSG:'$H'|'$X' to unlock]` (in Alarm) or the stored
  startup lines (`$N0=`, `$N1=`), each echoed as `>G21:ok`. Leaving check mode resets the same
  way; a controller created with homing enabled (`$22=1`) starts in Alarm, as at power-up. At
  power-up (its first clock) it greets the same way (`power_up_banner`);
- `reset_on_open`: a board whose serial adapter resets it when a host opens the port (DTR
  auto-reset) restarts at every open (`host_opened()`, called by the links): whatever it held
  and was sending is lost, the position is zero, it ignores what arrives while it boots
  (`reset_time`) and then greets with the banner. False (the default) is a link that leaves the
  controller alone, as a TCP bridge, a relay or a board without auto-reset do: it keeps running
  what it buffered across a reconnect, and the answers to the old link's lines come on the new
  one;
- soft limits (`$20=1`, which needs homing, `$22=1`: else `error:10`) over the machine space
  from minus `$130`-`$132` to zero: a jog beyond it is refused with `error:15`; any other move
  beyond it raises `ALARM:2` and `[MSG:Reset to continue]`, and the controller then serves
  nothing, not even a status report, until a soft reset (the line is answered just before the
  banner); a reset arriving before the message (`critical_message_delay` after the alarm) is
  dropped, as the firmware starts waiting for one only once it has said so, and so is one
  arriving within `critical_reset_window` of the alarm (the firmware built as a host program
  sends the message ahead of getting ready);
- status reports with MPos or WPos (`$10` bit 1; `$13=1`: inches with four decimals, feed rates
  with one, in reports, `$#` and `$G` alike), `Bf:` (planner blocks and
  receive bytes free, `$10` bit 2), FS, Pn (the `pins` set, and a triggered probe), and WCO /
  Ov (with `A:`) on the firmware's refresh counts (the report after a spindle or coolant change
  carries them); `$I`, `$$`, `$#`, `$G`, `$N`, `$X`, `$H` (also `$HX`...), `$C`, `$J=`, `$SLP`,
  `$RST=`;
- fault injection (`inject()`): an error or an alarm on a chosen line, swallowed or corrupted
  acknowledgements, late answers, silence from a line on, a link drop when a line arrives; `silent` and
  `answer_status` switch all replies or the status reports off.

Lines are numbered from 0 in the order they are completed (empty lines included); `lines` holds
their texts as received, `realtime` the realtime bytes received. `auditor` keeps the firmware's
own count of the receive buffer: every overflow, the peaks, and every byte received after each
soft reset.

The package, by concern (each module imports only those above it):
- `wire`: the realtime bytes, the received lines, the `WireAuditor` and its records;
- `faults`: the faults `inject()` arms and how a line picks them up;
- `profiles`: banners, `$I` lines, sizes and default settings of each profile;
- `interpreter`: the G-code interpreter (modal state, moves, arcs, offsets, probing, jogs);
- `status`: the status report, the `$` commands and the stored settings;
- `controller`: `VirtualGrbl` itself, the byte interface, the clock, the realtime handler,
  resets and the line parser.
Its line reader is the one every tool of the package shares (`quillrace_tools.gcode_line`).
"""

from ..gcode_line import LINE_BUFFER_SIZE, strip_line
from .controller import VirtualGrbl
from .faults import Selector
from .profiles import (BANNER, DEFAULT_SETTINGS, FULL_STATUS_REPORT, HAL_BANNER, HAL_INFO_LINES,
                       HAL_PLANNER_BLOCKS, HAL_RX_BUFFER_SIZE, HAL_VERSION_LINE, HELP_LINE,
                       OFFSET_NAMES, PROFILES, UNLOCK_MESSAGE, VERSION_LINE, WCS_NAMES)
from .wire import (CYCLE_START, FEED_HOLD, JOG_CANCEL, SAFETY_DOOR, SOFT_RESET, STATUS_QUERY,
                   Overflow, ResetRecord, WireAuditor)

__all__ = ["BANNER", "CYCLE_START", "DEFAULT_SETTINGS", "FEED_HOLD", "FULL_STATUS_REPORT",
           "HAL_BANNER", "HAL_INFO_LINES", "HAL_PLANNER_BLOCKS", "HAL_RX_BUFFER_SIZE",
           "HAL_VERSION_LINE", "HELP_LINE", "JOG_CANCEL", "LINE_BUFFER_SIZE", "OFFSET_NAMES",
           "Overflow", "PROFILES", "ResetRecord", "SAFETY_DOOR", "SOFT_RESET", "STATUS_QUERY",
           "Selector", "UNLOCK_MESSAGE", "VERSION_LINE", "VirtualGrbl", "WCS_NAMES",
           "WireAuditor", "strip_line"]
