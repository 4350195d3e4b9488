"""The test controller itself: the wire behaviour the session tests rely on."""

import pytest

from grbl_emulator import BANNER, GrblEmulator


def lines(data: bytes) -> list[str]:
    return data.decode("latin-1").split("\r\n")[:-1]


@pytest.mark.parametrize(
    "sent, expected",
    [
        (b"G0 X1\n", ["ok"]),
        (b"G0 X1\r\n", ["ok", "ok"]),  # CR and LF each end a line
        (b"\n", ["ok"]),
        (b"G1 X\n", ["error:2"]),
        (b"$Q\n", ["error:3"]),
        (b"$H\n", ["error:5"]),  # homing disabled by default
        (b"$I\n", ["[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"]),
        (b"$G\n", ["[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"]),
        (b"G10 L2 P2 X1 Y2\n$#\n", ["ok", "[G54:0.000,0.000,0.000]", "[G55:1.000,2.000,0.000]",
                                    "[G56:0.000,0.000,0.000]", "[G57:0.000,0.000,0.000]",
                                    "[G58:0.000,0.000,0.000]", "[G59:0.000,0.000,0.000]",
                                    "[G28:0.000,0.000,0.000]", "[G30:0.000,0.000,0.000]",
                                    "[G92:0.000,0.000,0.000]", "[TLO:0.000]",
                                    "[PRB:0.000,0.000,0.000:0]", "ok"]),
        (b"G38.2 Z-5 F100\n", ["[PRB:0.000,0.000,-5.000:1]", "ok"]),
    ],
)
def test_line_answers(sent, expected):
    assert lines(GrblEmulator().feed(sent, now=0)) == expected


def test_settings_dump_and_inches():
    emu = GrblEmulator()
    dump = lines(emu.feed(b"$$\n", now=0))
    assert "$13=0" in dump and dump[-1] == "ok"
    emu.feed(b"$13=1\nG0 X25.4\n", now=0)
    assert emu.feed(b"?", now=0).startswith(b"<Idle|MPos:1.000,0.000,0.000|")


def test_realtime_bytes_leave_the_line_intact():
    emu = GrblEmulator()
    out = lines(emu.feed(b"G0 X?1!~\x85\n", now=0))
    assert out[0].startswith("<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:")
    assert out[1:] == ["ok"]
    assert emu.lines == ["G0 X1"]
    assert emu.realtime == [ord("?"), ord("!"), ord("~"), 0x85]


def test_receive_buffer_holds_lines_until_answered_and_flags_overflow():
    emu = GrblEmulator(service_time=1.0)
    line = b"G1 X1 F100 " + b"0" * 20 + b"\n"  # 32 bytes
    assert emu.feed(line * 4, now=0) == b""
    assert emu.rx_used == 128 and emu.overflows == 0
    assert emu.feed(b"G0\n", now=0) == b""
    assert emu.overflows == 3
    assert emu.feed(b"?", now=0).startswith(b"<Run|")
    assert lines(emu.tick(now=1.0)) == ["ok"]
    assert emu.rx_used == 96
    assert lines(emu.tick(now=10.0)) == ["ok"] * 3


def test_feed_hold_pauses_and_resume_continues():
    emu = GrblEmulator(service_time=1.0)
    emu.feed(b"G1 X1 F100\n", now=0)
    emu.feed(b"!", now=0.5)
    assert emu.tick(now=5) == b""
    assert emu.feed(b"?", now=5).startswith(b"<Hold:0|")
    emu.feed(b"~", now=5)
    assert lines(emu.tick(now=6)) == ["ok"]
    assert emu.state == "Idle"


@pytest.mark.parametrize(
    "moving, expected",
    [
        (True, ["ALARM:3", "", BANNER, "[MSG:'$H'|'$X' to unlock]"]),
        (False, ["", BANNER]),
    ],
)
def test_soft_reset_discards_buffer(moving, expected):
    emu = GrblEmulator(service_time=1.0 if moving else 0.0)
    emu.feed(b"G1 X1 F100\nG1 X2\n", now=0)
    assert lines(emu.feed(b"\x18", now=0.1)) == expected
    assert emu.rx_used == 0
    assert emu.tick(now=10) == b""  # nothing of the discarded buffer is acknowledged
    if moving:
        emu.service_time = 0.0
        assert lines(emu.feed(b"G0 X1\n$X\nG0 X1\n", now=10)) == [
            "error:9", "[MSG:Caution: Unlocked]", "ok", "ok"]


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


def test_probe_failures_raise_alarms():
    assert lines(GrblEmulator(probe_triggered=True).feed(b"G38.2 Z-1 F10\n", now=0)) == ["ALARM:4"]
    assert lines(GrblEmulator(probe_contact=False).feed(b"G38.2 Z-1 F10\n", now=0)) == ["ALARM:5"]
