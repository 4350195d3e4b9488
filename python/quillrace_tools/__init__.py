"""A virtual GRBL 1.1h controller, in pure Python, for trying host programs without a machine.

The controller (`VirtualGrbl`) is a byte-level model of the firmware: bytes from the host go in
through `feed(data)`, reply bytes come out of `feed()` and `tick()`. It plans moves in a
15-block planner timed as the firmware's (acceleration, corners, look-ahead, rate limits;
`speedup` runs the clock faster), carries
bytes at the pace of a baud rate (115200 by default), keeps a 128-byte receive buffer and counts
every byte lost to it, and behaves as the firmware does at the edges where hosts break: dwells
that report `Idle` while lines wait, `error:8` for slow reports during a cycle, resets that take
time and discard everything, holds that decelerate, realtime bytes inside lines, check mode.
Faults can be injected (errors, alarms, swallowed or corrupted `ok`, silence, link drops), and
`auditor` records every overflow and everything received after each soft reset.

Serving it, so that a host program can talk to it:

    from quillrace_tools import VirtualGrbl, serve_pty, serve_tcp, serve_mock

    path, handle = serve_pty(VirtualGrbl(speedup=10))   # open `path` as a serial port
    port, handle = serve_tcp(VirtualGrbl(), 2323)        # connect to 127.0.0.1:port (0: any)
    pump = serve_mock(mock_transport, VirtualGrbl())     # behind quillrace.grbl.MockTransport
    ...
    handle.close()

Each handle runs one background thread; `close()` stops it and takes the link away (a host
holding the port open sees a hang-up). The handles also offer `unplug()` / `plug()` to take the
device away and bring it back, and `device` (the controller, whose `summary()` tells how many
lines it received, the bytes lost to its receive buffer and its soft resets). Nothing here
imports the extension module.

`estimate(program, settings=None)` tells how long a program's motion takes on GRBL 1.1h (in
seconds), from the same planner model that times the virtual controller's moves.
`MachineProgress` follows a job on a real machine with that model: the lines it has run (not
only acknowledged) and the motion time left (see `tracking`).
"""

from .links import MockPump, PtyDevice, TcpDevice, serve_mock, serve_pty, serve_tcp
from .planner import estimate
from .tracking import MachineProgress
from .virtual import BANNER, VirtualGrbl, WireAuditor

__all__ = ["BANNER", "MachineProgress", "MockPump", "PtyDevice", "TcpDevice", "VirtualGrbl",
           "WireAuditor", "estimate", "serve_mock", "serve_pty", "serve_tcp"]
