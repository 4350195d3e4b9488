"""The shipped virtual controller with its own defaults (real-time motion, a 115200 baud link, a
reset that takes time), its serving functions, and the faults a host must survive. Time is
stepped by hand wherever the controller allows it, so ratios are exact and no test depends on
the machine's speed."""

import math
import os
import select
import socket
import subprocess
import sys
import time
import tty
from collections import deque

import pytest

from grbl_emulator import stiff
from quillrace_tools import VirtualGrbl, estimate, serve_pty, serve_tcp
from quillrace_tools.virtual import DEFAULT_SETTINGS


def lines(data: bytes) -> list[str]:
    return data.decode("latin-1").split("\r\n")[:-1]


def stream(device, program, start=0.0, step=0.0005, limit=600.0):
    """A character-counting host on simulated time: keeps at most 128 unacknowledged bytes in
    flight, and returns (the answers in order, the time the last one came, the time the
    controller was next Idle with an empty planner)."""
    pending, answers, in_flight, t = deque(), [], 0, start
    todo = deque(line.encode() + b"\n" for line in program)
    done_at = None
    while todo or pending:
        out = b""
        while todo and in_flight + len(todo[0]) <= 128:
            data = todo.popleft()
            out += device.feed(data, now=t)
            pending.append(len(data))
            in_flight += len(data)
        t += step
        assert t < start + limit, "the controller stopped answering"
        for reply in lines(out + device.tick(now=t)):
            if reply == "ok" or reply.startswith("error:"):
                answers.append(reply)
                in_flight -= pending.popleft()
        done_at = t
    while device.state not in ("Idle", "Check") or device.planner_used:
        t += step
        device.tick(now=t)
    return answers, done_at, t


def test_check_mode_streams_at_the_byte_rate_of_the_link():
    program = [f"G1 X{i % 100:06.2f} Y{i % 50:06.2f} F500" for i in range(600)]
    size = len(program[0]) + 1  # 24 bytes a line
    rates = {}
    for baud in (115200, 57600):
        device = VirtualGrbl(baudrate=baud)
        device.feed(b"$C\n", now=0)
        device.tick(now=0.1)
        answers, last, _ = stream(device, program, start=0.1)
        assert answers == ["ok"] * len(program)
        rates[baud] = len(program) / (last - 0.1)
        assert rates[baud] == pytest.approx(baud / 10 / size, rel=0.03)
        assert device.overflows == 0 and device.auditor.peak_unanswered <= 128


def test_planner_time_follows_length_feed_and_speedup():
    # On a machine that needs no time to accelerate (the planner's own timing is tested in
    # test_planner.py).
    def run_time(program, speedup):
        device = VirtualGrbl(speedup=speedup, baudrate=None, settings=stiff(max_rate=600))
        _, _, idle_at = stream(device, ["G21 G90 G94"] + program, step=0.001)
        return idle_at, device

    square = ["G1 X10 F600", "G1 Y10", "G1 X0", "G1 Y0"]  # 40 mm at 10 mm/s: 4 s
    t1, _ = run_time(square, 1.0)
    t10, _ = run_time(square, 10.0)
    assert t1 == pytest.approx(4.0, abs=0.01)
    assert t1 / t10 == pytest.approx(10.0, rel=0.01)
    # Half the feed rate, twice the time; a half circle of radius 5 runs its arc length.
    assert run_time(["G1 X10 F300", "G1 Y10", "G1 X0", "G1 Y0"], 10.0)[0] == pytest.approx(
        2 * t10, rel=0.01)
    t_arc, device = run_time(["G2 X10 Y0 I5 J0 F600"], 1.0)
    assert t_arc == pytest.approx(5 * math.pi / 10, rel=0.01)
    assert device.mpos == pytest.approx([10.0, 0.0, 0.0], abs=1e-9)
    # A rapid runs at the slowest axis's maximum rate along its direction ($110..$112).
    t_rapid, _ = run_time(["G0 X50"], 1.0)
    assert t_rapid == pytest.approx(50 / 600 * 60, rel=0.01)


def test_a_long_arc_fills_the_planner_and_its_ok_waits_for_room():
    device = VirtualGrbl(baudrate=None, speedup=1.0)
    device.feed(b"$10=2\nG1 F600\n", now=0)
    # A full circle of radius 10 is 157 chords: the ok comes once the last one is planned,
    # near the end of the circle, and the planner stays full meanwhile.
    assert device.feed(b"G2 X0 Y0 I10 J0\n", now=0) == b""
    report = lines(device.feed(b"?", now=1))[0]
    assert report.startswith("<Run|WPos:") and "|Bf:0,128|" in report
    answers, t = [], 0.0
    while not answers:
        t += 0.01
        answers = lines(device.tick(now=t))
    assert answers == ["ok"]
    assert 5.0 < t < estimate("G1 F600\nG2 X0 Y0 I10 J0")


def test_reset_time_and_startup_lines_on_the_real_defaults():
    device = VirtualGrbl(startup_lines={0: "G21", 1: "G90"})
    device.feed(b"G1 X100 F1000\n", now=0)
    device.tick(now=1.0)
    assert device.state == "Run"
    device.feed(b"\x18", now=1.0)
    out = device.tick(now=1.001)
    assert lines(out) == ["ALARM:3"]
    out = device.tick(now=1.0 + device.reset_time + 0.01)
    assert lines(out) == ["", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"]
    out = device.feed(b"$X\n", now=2) + device.feed(b"\x18", now=2.1)
    assert lines(out + device.tick(now=2.3)) == [
        "[MSG:Caution: Unlocked]", "ok", "", "Grbl 1.1h ['$' for help]", ">G21:ok", ">G90:ok"]


@pytest.mark.parametrize("options, greeting", [
    ({}, ["", "Grbl 1.1h ['$' for help]"]),
    (dict(startup_lines={0: "G20", 1: ""}), ["", "Grbl 1.1h ['$' for help]", ">G20:ok"]),
    (dict(settings={**DEFAULT_SETTINGS, 22: "1"}),
     ["", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"]),
    (dict(power_up_banner=False), []),
])
def test_power_up_greeting(options, greeting):
    device = VirtualGrbl(baudrate=None, **options)
    assert lines(device.tick(now=5.0)) == greeting
    assert device.tick(now=6.0) == b""  # once, at the first clock


def test_faults_silence_and_swallowed_ok():
    device = VirtualGrbl(baudrate=None, power_up_banner=False)
    device.inject("swallow", 1)
    device.inject("silence", "G0 X3")
    assert lines(device.feed(b"G0 X1\nG0 X2\n", now=0)) == ["ok"]
    assert device.feed(b"G0 X3\n?", now=0) == b""
    assert device.silent and device.lines == ["G0 X1", "G0 X2", "G0 X3"]


def read_until(recv, marker: bytes, limit: float = 5.0) -> bytes:
    got = b""
    end = time.monotonic() + limit
    while marker not in got:
        assert time.monotonic() < end, f"no {marker!r} in {got!r}"
        got += recv()
    return got


def test_serve_pty_answers_a_serial_host_and_a_drop_fault_hangs_up(tmp_path):
    controller = VirtualGrbl()
    controller.inject("drop", "G0 X2")
    path, handle = serve_pty(controller, directory=str(tmp_path))
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)

        def recv():
            r, _, _ = select.select([fd], [], [], 0.1)
            return os.read(fd, 1024) if r else b""

        os.write(fd, b"$I\n")
        assert read_until(recv, b"ok\r\n").endswith(b"[OPT:V,15,128]\r\nok\r\n")
        os.write(fd, b"G0 X2\n")
        assert select.select([fd], [], [], 5.0)[0] == [fd]
        deadline = time.monotonic() + 5
        while handle.plugged:
            assert time.monotonic() < deadline, "the link did not hang up"
            time.sleep(0.01)
        assert not os.path.exists(path)
    finally:
        os.close(fd)
        handle.close()


def test_serve_tcp_carries_the_link_rate_and_a_drop_fault_ends_the_stream():
    controller = VirtualGrbl(baudrate=9600)
    controller.inject("drop", "M5")
    port, handle = serve_tcp(controller)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            t0 = time.monotonic()
            s.sendall(b"$$\n")  # about 600 bytes of settings: 0.6 s at 9600 baud
            got = read_until(lambda: s.recv(4096), b"ok\r\n")
            assert time.monotonic() - t0 >= len(got) * 10 / 9600 * 0.9
            s.sendall(b"M5\n")
            while s.recv(4096):
                pass  # the controller hangs up: the host reads the end of the stream
        # The listener stays: a new client is served.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"?")
            assert read_until(lambda: s.recv(1024), b">").startswith(b"<Idle|")
    finally:
        handle.close()


def test_serve_mock_answers_through_the_transport_and_a_drop_fault_disconnects_it():
    from quillrace_tools import serve_mock

    class Transport:  # the calls the pump makes on a MockTransport
        def __init__(self):
            self.to_device, self.pushed, self.connected = [b"$I\n", b"G0 X1\n"], b"", True

        def take_new_sent(self):  # a host that waits for each answer before writing on
            if not self.to_device or self.pushed.count(b"ok") < 2 - len(self.to_device):
                return []
            return [self.to_device.pop(0)]

        def push(self, data):
            self.pushed += data

        def set_connected(self, connected):
            self.connected = connected

    transport = Transport()
    controller = VirtualGrbl(power_up_banner=False)
    controller.inject("drop", "G0 X1")
    pump = serve_mock(transport, controller)
    try:
        deadline = time.monotonic() + 5
        while transport.connected:
            assert time.monotonic() < deadline, "the transport was not disconnected"
            time.sleep(0.01)
    finally:
        pump.close()
    # The answer to "$I" went out; nothing after the line that dropped the link did.
    assert transport.pushed == b"[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\n"
    assert pump.writes == [b"$I\n", b"G0 X1\n"]


def test_the_package_does_not_import_the_extension():
    root = os.path.join(os.path.dirname(__file__), "..", "..", "python")
    code = ("import sys, quillrace_tools\n"
            "assert 'quillrace' not in sys.modules, sorted(sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.path.abspath(root)), timeout=30)
    assert done.returncode == 0, done.stderr


def test_a_session_streams_a_job_to_the_real_timed_controller_on_a_pseudo_terminal(tmp_path):
    # The shipped defaults (115200 baud, moves at their feed rate, here 50 times faster), the
    # extension's serial transport on the other side.
    import asyncio

    from session_helpers import FAST, GrblSession, Recorder, run, until

    program = ["G21 G90 M3 S200"] + [
        f"G1 X{(i * 7) % 50}.{i % 10} Y{(i * 3) % 40}.5 F{1200 + (i % 5) * 300}"
        for i in range(400)] + ["G0 X0 Y0", "G2 X10 Y0 I5 J0", "M5"]
    controller = VirtualGrbl(speedup=50.0)
    path, handle = serve_pty(controller, directory=str(tmp_path))
    events = Recorder()

    async def main():
        session = GrblSession(dict(FAST, port=path, baudrate=115200), event_callback=events)
        try:
            await session.connect()
            await until(lambda: ("CONNECTED", None) in events.statuses(), what="CONNECTED")
            start = len(controller.lines)
            assert await asyncio.wait_for(session.run("\n".join(program)), 60) == ()
            assert controller.lines[start:] == program
            assert session.state.error is None
        finally:
            await session.disconnect()

    try:
        run(main(), timeout=90)
    finally:
        handle.close()
    summary = controller.summary()
    assert summary["overflows"] == 0 and summary["peak_unanswered"] <= 128
    assert summary["lines"] >= len(program) and summary["state"] == "Idle"
