"""The test controller itself: the wire behaviour the session tests rely on, including the edges
where the firmware surprises hosts (dwells, refusals in a cycle, resets, holds)."""

import pytest

from grbl_emulator import BANNER, UNLOCK_MESSAGE, GrblEmulator, stiff


def lines(data: bytes) -> list[str]:
    return data.decode("latin-1").split("\r\n")[:-1]


@pytest.mark.parametrize(
    "sent, expected",
    [
        (b"G0 X1\n", ["ok"]),
        (b"G0 X1\r\n", ["ok", "ok"]),  # CR and LF each end a line
        (b"\n", ["ok"]),
        (b"g0 x1 (unclosed comment\n; only a comment\n", ["ok", "ok"]),
        (b"$Q\n", ["error:2"]),  # read as a setting number
        (b"$H\n", ["error:5"]),  # homing disabled by default
        (b"$I\n", ["[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"]),
        (b"$G\n", ["[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"]),
        (b"$N\n", ["$N0=", "$N1=", "ok"]),
        (b"G10 L2 P2 X1 Y2\n$#\n", ["ok", "[G54:0.000,0.000,0.000]", "[G55:1.000,2.000,0.000]",
                                    "[G56:0.000,0.000,0.000]", "[G57:0.000,0.000,0.000]",
                                    "[G58:0.000,0.000,0.000]", "[G59:0.000,0.000,0.000]",
                                    "[G28:0.000,0.000,0.000]", "[G30:0.000,0.000,0.000]",
                                    "[G92:0.000,0.000,0.000]", "[TLO:0.000]",
                                    "[PRB:0.000,0.000,0.000:0]", "ok"]),
        (b"G38.2 Z-5 F100\n", ["[PRB:0.000,0.000,-5.000:1]", "ok"]),
        (b"$110=600\n$110\n", ["ok", "error:3"]),
    ],
)
def test_line_answers(sent, expected):
    assert lines(GrblEmulator().feed(sent, now=0)) == expected


@pytest.mark.parametrize(
    "line, code",
    [
        ("%", 1),
        ("5 X1", 1),
        ("G1 X", 2),
        ("$100=abc", 2),
        ("$100=-1", 4),
        ("G1 F-5 X1", 4),
        ("$0=2", 6),
        ("$999=1", 3),
        ("G0 X" + "1" * 80, 11),  # more than 79 characters once stripped
        ("$J=G91 M3 F10 X1", 16),
        ("G5 X1", 20),
        ("G10 L3 P1 X1", 20),
        ("G0 G1 X1", 24),  # two commands for the axis words
        ("M3 M5", 21),
        ("G1 X1", 22),  # no feed rate yet
        ("$J=G91 X1", 22),
        ("G10 L2 P1 G0 X1", 24),
        ("G0 X1 X2", 25),
        ("G2 F100", 26),
        ("G4", 28),
        ("G10 L2 P7 X1", 29),
        ("G80 X1", 31),
        ("G2 X10 Y0 R1 F100", 34),
        ("G0 X1 P1", 36),
    ],
)
def test_bad_lines_get_the_firmware_error_codes(line, code):
    emu = GrblEmulator(require_feed=True)
    assert lines(emu.feed(line.encode() + b"\n", now=0)) == [f"error:{code}"]


def test_settings_dump_and_inches():
    emu = GrblEmulator()
    dump = lines(emu.feed(b"$$\n", now=0))
    assert "$13=0" in dump and "$110=500.000" in dump and dump[-1] == "ok"
    emu.feed(b"$13=1\nG0 X25.4\n", now=0)
    assert emu.feed(b"?", now=0).startswith(b"<Idle|MPos:1.0000,0.0000,0.0000|")


def test_realtime_bytes_act_inside_a_line_and_leave_it_intact():
    emu = GrblEmulator()
    out = lines(emu.feed(b"G0 X?1!~\x85\n", now=0))
    assert out[0].startswith("<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:")
    assert out[1:] == ["ok"]
    assert emu.lines == ["G0 X1"]
    assert emu.realtime == [ord("?"), ord("!"), ord("~"), 0x85]
    # A lone "!" or a byte 0x84 (part of a UTF-8 letter) stops the machine mid-line.
    emu.feed("G0 X2 (Ä!)\n".encode(), now=1)
    assert emu.state == "Door:0"
    emu.feed(b"~", now=1)
    assert emu.state == "Idle"


def test_status_fields_follow_the_refresh_counts_and_buffer_setting():
    emu = GrblEmulator()
    emu.feed(b"$10=2\n", now=0)
    reports = [lines(emu.feed(b"?", now=0))[0] for _ in range(12)]
    assert reports[0] == "<Idle|WPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|WCO:0.000,0.000,0.000>"
    assert reports[1] == "<Idle|WPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|Ov:100,100,100>"
    assert ["WCO:" in r for r in reports] == [True] + [False] * 9 + [True, False]
    # An override change (0x91: feed +10 %) shows on the first report after the pass that made
    # it, with the spindle; a report from that same pass still shows the machine before it.
    emu.feed(b"M3 S100\n", now=0)
    # A spindle change shows the overrides and accessories on the next report.
    assert lines(emu.feed(b"?", now=0))[0].endswith("|FS:0,100|Ov:100,100,100|A:S>")
    assert lines(emu.feed(b"\x91?", now=0))[0].endswith("|FS:0,100>")
    assert lines(emu.feed(b"?", now=0))[0].endswith("|FS:0,100|Ov:110,100,100|A:S>")


def test_planner_paces_moves_by_length_and_feed_and_holds_lines_behind_a_full_planner():
    # One minute of motion takes one second, on a machine that needs no time to accelerate.
    emu = GrblEmulator(speedup=60.0, settings=stiff())
    emu.feed(b"$10=3\nG1 F100\n", now=0)
    # 17 moves of 1 mm at 100 mm/min: 0.01 s each at this speed-up. 15 fit in the planner,
    # the 16th waits in the parser until the first block is done, and the 17th in the buffer.
    moves = b"".join(b"G1 X%d\n" % i for i in range(1, 18))
    assert lines(emu.feed(moves, now=0)) == ["ok"] * 15
    status = lines(emu.feed(b"?", now=0))[0]
    assert status.startswith("<Run|MPos:0.000,0.000,0.000|Bf:0,121|FS:100,0")
    assert lines(emu.tick(now=0.0101)) == ["ok"]
    assert lines(emu.tick(now=0.0201)) == ["ok"]
    assert emu.state == "Run"
    emu.tick(now=0.1655)
    assert emu.mpos[0] == pytest.approx(16.55)  # interpolated inside the last block
    emu.tick(now=1.0)
    assert emu.state == "Idle" and emu.mpos == [17.0, 0.0, 0.0]
    # Rapids run at the axes' maximum rate ($110): 10 mm at 500 mm/min, 0.02 s here.
    emu.feed(b"G0 X27\n", now=1.0)
    emu.tick(now=1.0 + 0.0199)
    assert emu.state == "Run"
    emu.tick(now=1.0 + 0.0201)
    assert emu.state == "Idle"


def test_dwell_waits_for_the_planner_then_stays_idle_and_silent_with_lines_waiting():
    emu = GrblEmulator(speedup=60.0, settings=stiff(max_rate=1000))
    emu.feed(b"$10=3\nG1 F600\n", now=0)
    # The move takes 0.1 s, the dwell 2 s after it; the lines behind it wait in the buffer.
    assert lines(emu.feed(b"G1 X60\nG4 P2\nG0 X1\n$$\n", now=0)) == ["ok"]
    assert emu.state == "Run"
    assert emu.tick(now=0.5) == b""
    status = lines(emu.feed(b"?", now=0.5))[0]
    assert status.startswith("<Idle|MPos:60.000,0.000,0.000|Bf:15,119|")  # 6 + 3 bytes wait
    assert emu.tick(now=2.09) == b""
    # The dwell's ok, the rapid's, and "$$" refused while the rapid runs.
    assert lines(emu.tick(now=2.11)) == ["ok", "ok", "error:8"]


@pytest.mark.parametrize("command", [b"$$", b"$#", b"$N", b"$I", b"$N0=G21", b"$110=100"])
def test_slow_reports_are_refused_in_a_cycle_and_in_a_hold(command):
    emu = GrblEmulator(speedup=1.0, hold_time=0.5)
    emu.feed(b"G1 X10 F100\n", now=0)
    assert lines(emu.feed(command + b"\n$G\n", now=0)) == [
        "error:8", "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F100 S0]", "ok"]
    emu.feed(b"!", now=1)
    assert emu.state == "Hold:1"  # lines are still read while the hold decelerates
    assert lines(emu.feed(command + b"\n", now=1)) == ["error:8"]


def test_locks_alarm_and_jog():
    emu = GrblEmulator(speedup=1.0)
    assert lines(emu.feed(b"$J=G91 X10 F100\nG0 X1\n$J=G91 X1 F100\n", now=0)) == [
        "ok", "error:9", "ok"]  # G-code during a jog is locked out; more jogs queue
    emu.feed(b"\x85", now=1)  # jog cancel: decelerate, drop the rest of the jog
    emu.tick(now=2)
    assert emu.state == "Idle" and 1.0 < emu.mpos[0] < 2.0
    emu.inject("alarm", "G0 X5", code=1)
    assert lines(emu.feed(b"G0 X5\n", now=2)) == ["ALARM:1"]
    assert lines(emu.feed(b"G0 X1\n$J=G91 X1 F100\n$C\n$X\nG0 X0\n", now=2)) == [
        "error:9", "error:8", "error:8", "[MSG:Caution: Unlocked]", "ok", "ok"]


def test_feed_hold_decelerates_then_holds_and_ignores_resume_until_complete():
    emu = GrblEmulator(speedup=1.0, hold_time=0.2, settings=stiff(max_rate=1000))
    emu.feed(b"G1 X10 F600\n", now=0)  # one second of motion
    emu.feed(b"!", now=0.5)
    assert emu.state == "Hold:1"
    emu.feed(b"~", now=0.6)  # ignored: the deceleration is not over
    emu.tick(now=0.8)
    assert emu.state == "Hold:0"
    emu.tick(now=5)
    assert emu.state == "Hold:0" and emu.mpos[0] == pytest.approx(5.0)
    emu.feed(b"~", now=5)
    assert emu.state == "Run"
    emu.tick(now=5.6)
    assert emu.state == "Idle" and emu.mpos == [10.0, 0.0, 0.0]


@pytest.mark.parametrize("moving", [True, False])
def test_soft_reset_takes_time_discards_everything_and_greets(moving):
    emu = GrblEmulator(speedup=1.0 if moving else None, reset_time=0.5,
                       startup_lines={0: "G21", 1: ""})
    emu.feed(b"G1 X10 F600\n", now=0)
    emu.feed(b"G4 P5\nG0 X1\n", now=0.1)  # waiting behind the move (or the dwell)
    # The dwell in progress (behind the move, or dwelling) is cut short and answered: GRBL 1.1h
    # sends that one "ok" after the alarm and before the banner; the line behind it is lost.
    assert lines(emu.feed(b"\x18", now=0.2)) == (["ALARM:3"] if moving else []) + ["ok"]
    assert lines(emu.feed(b"M5\n?", now=0.3)) == []  # lost: the firmware is resetting
    greeting = ["", BANNER] + ([UNLOCK_MESSAGE] if moving else [">G21:ok"])
    assert lines(emu.tick(now=0.7)) == greeting
    assert emu.tick(now=10) == b""  # nothing of the discarded lines is ever answered
    assert emu.state == ("Alarm" if moving else "Idle")
    assert emu.rx_used == 0 and emu.planner_used == 0
    reset = emu.auditor.resets[-1]
    assert reset.in_motion == moving and reset.discarded == b"M5\n?"
    emu.feed(b"$X\n?M9\n", now=11)
    assert emu.auditor.lines_after_reset() == ["M5", "$X", "M9"]
    assert emu.auditor.received_after_reset(realtime=False) == b"M5\n$X\nM9\n"


def test_check_mode_parses_without_motion_and_leaving_it_resets():
    emu = GrblEmulator(speedup=1.0, reset_time=0.1)
    assert lines(emu.feed(b"$C\nG1 X50 F100\nG4 P100\nG1 X\n", now=0)) == [
        "[MSG:Enabled]", "ok", "ok", "ok", "error:2"]
    assert lines(emu.feed(b"?", now=0)) == [
        "<Check|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>"]
    assert lines(emu.feed(b"$C\nG0 X1\n", now=1)) == ["[MSG:Disabled]", "ok"]
    assert lines(emu.tick(now=1.2)) == ["", BANNER]
    assert emu.state == "Idle" and emu.mpos == [0.0, 0.0, 0.0]
    assert emu.tick(now=5) == b""


def test_receive_buffer_overflow_is_recorded_where_it_happened():
    emu = GrblEmulator(speedup=1.0)
    emu.feed(b"G4 P10\n", now=0)  # the parser holds the dwell; what follows waits
    line = b"G1 X1 F100 " + b"0" * 20 + b"\n"  # 32 bytes
    assert emu.feed(line * 4, now=0) == b""
    assert emu.rx_used == 128 and emu.overflows == 0
    emu.feed(b"G0 X2\n", now=1)
    assert emu.overflows == 6
    assert [(o.line, o.lost) for o in emu.auditor.overflow_events] == [(5, 6)]
    assert emu.auditor.peak_rx == 128 and emu.auditor.peak_unanswered == 135
    assert lines(emu.tick(now=10)) == ["ok"] * 5  # the lost line never existed


def test_an_idle_parser_reads_a_line_longer_than_the_buffer_and_refuses_it_as_too_long():
    emu = GrblEmulator()
    comment = b"(" + b"c" * 200 + b")"  # comments do not count towards the line's length
    assert lines(emu.feed(b"G0 X1 " + comment + b"\n", now=0)) == ["ok"]
    assert lines(emu.feed(b"G0 X" + b"1" * 150 + b"\n", now=0)) == ["error:11"]
    assert emu.overflows == 0 and emu.rx_used == 0


def test_startup_lines_are_stored_validated_and_run_after_a_reset():
    emu = GrblEmulator()
    assert lines(emu.feed(b"$N0=G20 G91\n$N1=G5\n$N\n", now=0)) == [
        "ok", "error:20", "$N0=G20G91", "$N1=", "ok"]
    assert lines(emu.feed(b"G21\n", now=0)) == ["ok"]
    assert lines(emu.feed(b"\x18", now=0)) == ["", BANNER, ">G20G91:ok"]
    assert emu.modal["units"] == "G20" and emu.modal["distance"] == "G91"


def test_injected_faults():
    emu = GrblEmulator()
    emu.inject("error", 1, code=20)
    emu.inject("swallow", "G0 X3")
    emu.inject("corrupt_ok", 3)
    out = emu.feed(b"G0 X1\nG0 X2\nG0 X3\nG0 X4\n", now=0)
    assert out == b"ok\r\nerror:20\r\no\x00k\r\n"
    emu.inject("alarm", "G0 X6", code=1)
    assert lines(emu.feed(b"G0 X6\nG0 X7\n", now=0)) == ["ALARM:1"]
    assert emu.state == "Alarm"
    emu.silent = True
    assert emu.feed(b"?$X\n", now=0) == b""


def test_a_late_answer_holds_back_everything_sent_after_it():
    emu = GrblEmulator()
    emu.inject("delay", "G0 X1", seconds=0.5)
    emu.inject("delay", lambda n, text: text == "G0 X3", seconds=lambda: 0.25)
    assert emu.feed(b"G0 X1\nG0 X2\nG0 X3\n", now=0) == b""
    assert emu.lines == ["G0 X1", "G0 X2", "G0 X3"] and emu.mpos == [3.0, 0.0, 0.0]
    assert emu.feed(b"?", now=0.1) == b""  # the controller works on; its report waits
    assert emu.tick(now=0.49) == b""
    # The first delay is longer than the second, which starts at the same moment.
    out = lines(emu.tick(now=0.5))
    assert out[:3] == ["ok", "ok", "ok"] and out[3].startswith("<Idle|MPos:3.000,0.000,0.000|")
    assert len(out) == 4
    assert lines(emu.feed(b"?", now=0.6))[0].startswith("<Idle|")


@pytest.mark.parametrize("emulator, answer", [
    (dict(probe_triggered=True), ["ALARM:4", "ok"]),
    (dict(probe_contact=False), ["ALARM:5", "[PRB:0.000,0.000,0.000:0]", "ok"]),
    (dict(probe_result=(0.0, 0.0, -2.5)), ["[PRB:0.000,0.000,-2.500:1]", "ok"]),
])
def test_probe_outcomes(emulator, answer):
    emu = GrblEmulator(**emulator)
    assert lines(emu.feed(b"G38.2 Z-10 F10\n", now=0)) == answer


def test_homing_runs_the_startup_lines_or_fails_with_its_alarm():
    emu = GrblEmulator(homing_time=1.0, startup_lines={0: "G20", 1: ""})
    emu.settings[22] = "1"
    emu.mpos = [5.0, 5.0, 5.0]
    assert emu.feed(b"$H\n", now=0) == b""
    assert emu.state == "Home"
    assert lines(emu.tick(now=1)) == [">G20:ok", "ok"]
    assert emu.mpos == [0.0, 0.0, 0.0] and emu.state == "Idle"
    emu.homing_alarm = 8
    assert lines(emu.feed(b"$H\n", now=2) + emu.tick(now=3)) == ["ALARM:8"]
    assert emu.state == "Alarm"


# ---- the realtime handler, holds and the door (as GRBL 1.1h does them on the wire) -------------


def status(emu, now) -> str:
    return lines(emu.feed(b"?", now=now))[0]


@pytest.mark.parametrize("start, writes, expected", [
    # Identical steps in one pass count once; different ones add up, after the reset byte,
    # and are clamped once; of the rapid settings the lowest raised wins.
    ((100, 100, 100), [b"\x91" * 10], (110, 100, 100)),
    ((100, 100, 100), [b"\x91"] * 10, (200, 100, 100)),
    ((150, 100, 100), [b"\x90\x91\x92"], (100, 100, 100)),
    ((100, 100, 100), [b"\x90\x92\x92\x93"], (91, 100, 100)),
    ((100, 100, 121), [b"\x9a\x9d"], (100, 100, 130)),
    ((100, 100, 195), [b"\x9a\x9d"], (100, 100, 200)),
    ((100, 100, 195), [b"\x9a", b"\x9d"], (100, 100, 199)),
    ((100, 100, 100), [b"\x97\x96"], (100, 25, 100)),
    ((100, 25, 100), [b"\x95\x97"], (100, 25, 100)),
])
def test_override_bytes_of_one_pass_are_merged(start, writes, expected):
    emu = GrblEmulator()
    emu.feed_override, emu.rapid_override, emu.spindle_override = start
    for w in writes:
        emu.feed(w, now=0)
    assert (emu.feed_override, emu.rapid_override, emu.spindle_override) == expected


def test_a_report_of_the_same_pass_shows_the_machine_before_the_pass():
    emu = GrblEmulator(speedup=1.0, hold_time=0.2)
    emu.feed(b"G1 X10 F600\n", now=0)
    assert status(emu, 0.5).startswith("<Run|")
    assert lines(emu.feed(b"!?", now=0.5))[0].startswith("<Run|")
    assert status(emu, 0.5).startswith("<Hold:1|")
    # Two queries in one pass get one report.
    assert len(lines(emu.feed(b"??", now=0.5))) == 1


def test_the_door_stops_spindle_and_reading_and_restores_them_on_the_resume():
    emu = GrblEmulator(speedup=1.0, hold_time=0.2, spindle_delay=0.5)
    emu.feed(b"M3 S1000\nG1 X10 F600\n", now=0)  # still moving at 0.5 s
    assert lines(emu.feed(b"\x84", now=0.5)) == ["[MSG:Check Door]"]
    assert status(emu, 0.5).startswith("<Door:2|")
    assert emu.feed(b"~$G\n", now=0.55) == b""  # ignored while decelerating; the line waits
    emu.tick(now=0.8)
    stopped = status(emu, 0.8)
    assert stopped.startswith("<Door:0|") and "|FS:0,0|" in stopped and "A:" not in stopped
    # Still open: Door:1, and a resume is ignored until the door is closed.
    emu.door_open = True
    assert status(emu, 0.9).startswith("<Door:1|")
    assert emu.feed(b"~", now=0.9) == b""
    emu.door_open = False
    assert status(emu, 1.0).startswith("<Door:0|")
    # The resume restores the spindle and waits for it to spin up before motion and reading.
    emu.feed(b"~", now=1.0)
    restoring = status(emu, 1.0)
    assert restoring.startswith("<Door:3|") and "|FS:0,1000|" in restoring
    assert emu.tick(now=1.49) == b""
    assert lines(emu.tick(now=1.51)) == ["[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]", "ok"]
    assert emu.state == "Run"
    emu.tick(now=10)  # the rest of the move, accelerating again from rest
    assert emu.state == "Idle" and emu.mpos == [10.0, 0.0, 0.0]


def test_a_complete_hold_reads_nothing_until_the_resume():
    emu = GrblEmulator(speedup=1.0, hold_time=0.2)
    emu.feed(b"M3 S500\nG1 X10 F600\n", now=0)
    emu.feed(b"!", now=0.5)
    assert lines(emu.feed(b"$G\n", now=0.5))[1:] == ["ok"]  # read while decelerating
    emu.tick(now=0.8)
    assert emu.feed(b"$G\n", now=0.8) == b""  # complete: not read
    emu.feed(b"\x9e", now=0.9)  # spindle stop
    assert "|FS:0,0|" in status(emu, 0.9)
    assert lines(emu.feed(b"~", now=1.0)) == [
        "[MSG:Restoring spindle]", "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F600 S500]", "ok"]
    # M0 holds once the motion has ended, and is answered on the resume.
    emu.tick(now=3)
    assert lines(emu.feed(b"M0\nG0 X0\n", now=3)) == []
    assert emu.state == "Hold:0"
    assert lines(emu.feed(b"~", now=4)) == ["ok", "ok"]


@pytest.mark.parametrize("stop, at, greeting, state", [
    (b"!", 0.55, ["ALARM:3", "", BANNER, UNLOCK_MESSAGE], "Alarm"),  # still decelerating
    (b"!", 1.0, ["", BANNER], "Idle"),  # the hold is complete: the position holds
    (b"\x84", 1.0, ["", BANNER], "Idle"),
])
def test_a_reset_after_a_complete_hold_keeps_the_position(stop, at, greeting, state):
    emu = GrblEmulator(speedup=1.0, hold_time=0.2)
    emu.feed(b"G1 X10 F600\n", now=0)
    emu.feed(stop, now=0.5)
    emu.tick(now=at)
    held_at = emu.mpos
    assert [l for l in lines(emu.feed(b"\x18", now=at)) if l != "[MSG:Check Door]"] == greeting
    assert emu.state == state and emu.mpos == held_at
