"""A session against real firmware and against the virtual controller, the same scenarios on
each: handshake, a streamed job under the receive-buffer auditor, check mode, hold and resume,
every override, jog and jog cancel, cancel mid-motion, settings read and write, a probe without
contact, soft limits, errors and alarms.

The session talks to a relay (`harness.Relay`) that carries its bytes to the controller and
keeps the firmware's receive-buffer account: the bytes in flight never pass what the firmware
holds (128 bytes for GRBL 1.1h and the virtual controller, 1024 for grblHAL). The firmware rows
run when `GRBL_SIM` / `GRBLHAL_SIM` name the simulators and are skipped otherwise."""

from __future__ import annotations

import asyncio
import contextlib
import tempfile
from pathlib import Path

import pytest

import quillrace
from harness import (FIRMWARES, FirmwareEndpoint, Relay, Simulator, booted, is_realtime,
                     simulator_path, skip_reason)
from quillrace_tools import VirtualGrbl
from quillrace_tools.links import PtyDevice
from session_helpers import Recorder, run, until

GrblSession = quillrace.grbl.GrblSession
DeviceStatus = quillrace.grbl.types.DeviceStatus

CONFIG = {
    "baudrate": 115200,
    "handshake_timeout": 5.0,
    "handshake_poll_interval": 0.2,
    # GRBL answers the `?`s that reach it before it serves them with one report: polls much
    # faster than a loaded simulator answers leave the session counting reports that never come.
    "status_poll_interval": 0.25,
    "reconnect_delay": 0.2,
    "command_timeout": 10.0,
    "probe_timeout": 30.0,
}
# Quick motion on every target: the simulators' default accelerations are 10 mm/s².
QUICK = [("120", "1000"), ("121", "1000"), ("122", "1000")]


def targets(not_on=None):
    rows = [pytest.param("virtual", id="virtual")]
    for name in FIRMWARES:
        marks = [pytest.mark.skipif(simulator_path(name) is None, reason=skip_reason(name))]
        if name in (not_on or {}):
            marks.append(pytest.mark.skip(reason=not_on[name]))
        rows.append(pytest.param(name, id=name, marks=marks))
    return rows


class Target:
    """One controller behind a relay, and a session connected to the relay."""

    def __init__(self, kind: str, relay: Relay, rx_buffer: int):
        self.kind, self.relay, self.rx_buffer = kind, relay, rx_buffer
        self.events = Recorder()
        config = dict(CONFIG, port=relay.path)
        if kind == "grblhal":
            # grblHAL's simulator hangs on the first settings write after a soft reset (a real
            # board does not): the session takes it as it boots, Idle and empty, proven by its
            # report, instead of resetting it.
            config["reset_on_connect"] = False
        self.session = GrblSession(config, event_callback=self.events)

    @property
    def auditor(self):
        return self.relay.auditor

    def greetings(self) -> int:
        """The banners that passed: power-up and every reset."""
        return sum(1 for line in bytes(self.relay.to_host).split(b"\n")
                   if line.lower().startswith(b"grbl"))

    def report(self) -> dict:
        """The newest status report on the wire, by field (the state under "state")."""
        fields = self.relay.last_report.strip("<>").split("|")
        out = {"state": fields[0]}
        out.update(f.split(":", 1) for f in fields[1:] if ":" in f)
        return out

    async def connect(self, settings=()) -> None:
        await self.session.connect()
        await until(lambda: ("CONNECTED", None) in self.events.statuses(), timeout=20,
                    what="CONNECTED")
        for key, value in list(QUICK) + list(settings):
            await self.session.write_setting(key, value)

    async def state(self, *states, timeout: float = 20.0) -> None:
        """Waits until the controller reports one of `states` ("Hold" matches "Hold:0" and
        "Hold:1"); the session's polls bring the reports."""
        await until(lambda: self.report()["state"].split(":")[0] in states
                    or self.report()["state"] in states, timeout=timeout,
                    what=" or ".join(states))

    async def settled(self, where: list, timeout: float = 30.0) -> None:
        """Waits until the controller reports Idle at `where`."""
        await until(lambda: self.report()["state"] == "Idle"
                    and self.position() == pytest.approx(where, abs=1e-3), timeout=timeout,
                    what=f"Idle at {where}")

    def position(self) -> list:
        """The machine position of the newest report."""
        return [float(v) for v in self.report().get("MPos", "nan,nan,nan").split(",")]


@contextlib.contextmanager
def serve(kind: str, **virtual):
    if kind == "virtual":
        device = PtyDevice(VirtualGrbl(**virtual)).plug()
        stop, path, rx_buffer = device.close, device.path, 128
    else:
        sim = Simulator(kind).start()
        stop, path, rx_buffer = sim.stop, sim.path, FIRMWARES[kind]["rx_buffer"]
        # Let it boot first: a new settings file makes GRBL 1.1h's simulator greet with
        # error:7, which is no answer to anything the session sends.
        with contextlib.closing(FirmwareEndpoint(path)) as boot:
            boot.read(booted, 20.0)
    try:
        with Relay(path, rx_buffer) as relay:
            yield Target(kind, relay, rx_buffer)
    finally:
        stop()


def scenario(body, timeout: float = 300.0, not_on=None, **virtual):
    """Runs `body(target)` against a freshly served controller (the virtual one configured
    with `virtual`) and checks the auditor after. `not_on`: the firmwares the scenario does not
    apply to, each with the reason."""
    @pytest.mark.timeout(timeout + 60)
    def test(kind):
        with serve(kind, **virtual) as target:
            async def main():
                try:
                    await body(target)
                finally:
                    await target.session.disconnect()
            run(main(), timeout=timeout)
            assert target.auditor.excess == []
    return pytest.mark.parametrize("kind", targets(not_on))(test)


async def _handshake(t: Target):
    await t.connect()
    assert t.session.state.status == DeviceStatus.IDLE
    # The session never counts on more room than the firmware has.
    assert 0 < t.session.rx_buffer_size <= t.rx_buffer
    info = await t.session.execute_command("$I")
    assert any(line.startswith("[VER:") for line in info)


test_handshake = scenario(_handshake)


async def _streamed_job(t: Target):
    await t.connect()
    program = ["G21 G90 G94 F6000"] + [
        f"G1 X{(i * 7) % 20 / 10:.2f} Y{(i * 3) % 16 / 10:.2f} (move {i})" for i in range(80)
    ] + ["G0 X0 Y0"]
    await t.session.run("\n".join(program))
    await t.session.wait_idle(30)
    await t.settled([0.0, 0.0, 0.0])
    a = t.auditor
    assert a.answers == a.lines_sent and a.in_flight == 0
    # Character counting fills the buffer: well past half of what the session may use.
    assert t.session.rx_buffer_size // 2 < a.peak <= t.rx_buffer


test_streamed_job_under_the_auditor = scenario(_streamed_job)


async def _program_from_disk(t: Target):
    await t.connect()
    program = ["G21 G90 G94 F6000", "(rows)"] + [
        f"G1 X{(i * 7) % 20 / 10:.2f} Y{(i * 3) % 16 / 10:.2f}" + (" (move)" if i % 3 else "")
        + ("\n" if i % 5 else "\n\n") for i in range(60)
    ] + ["G0 X0 Y0"]
    text = "\n".join(program) + "\n"

    async def job_bytes(gcode, **kwargs):
        start = len(t.relay.to_device)
        await t.session.run(gcode, wait_for_idle=True, **kwargs)
        return bytes(b for b in t.relay.to_device[start:] if not is_realtime(b))

    expected = await job_bytes(text)
    compacted = await job_bytes(text, compact=True)
    assert len(compacted) < len(expected)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "program.nc"
        path.write_text(text)
        done = []
        assert await job_bytes(path, progress_callback=done.append) == expected
        assert await job_bytes(iter(text.splitlines())) == expected
        assert await job_bytes(path, compact=True) == compacted
    total = len(text.splitlines())
    await until(lambda: len(done) == total, what="progress of every line")
    assert done == list(range(total))
    await t.settled([0.0, 0.0, 0.0])
    assert t.auditor.in_flight == 0


test_program_from_disk_sends_the_bytes_of_its_text = scenario(_program_from_disk)


async def _check_mode(t: Target):
    await t.connect()
    rejected = await t.session.check("G0 X1\nG1 X2\nG0 G1 X1\nG0 X0\n")
    found = [(n, line, e.code) for n, line, e in rejected]
    if t.kind == "grblhal":  # its own codes, and it keeps refusing after the bad motion line
        assert [n for n, _, _ in found][:2] == [2, 3]
    else:
        assert found == [(2, "G1 X2", 22), (3, "G0 G1 X1", 24)]
    await t.state("Idle")
    assert t.position() == pytest.approx([0.0, 0.0, 0.0])


test_check_mode = scenario(_check_mode)


async def _hold_and_resume(t: Target):
    await t.connect()
    job = asyncio.ensure_future(t.session.run("G1 X4 F300"))
    await until(lambda: t.position()[0] > 0.2, timeout=20, what="under way")
    await t.session.set_hold(True)
    await t.state("Hold:0")
    await asyncio.sleep(0.5)
    held = t.position()
    assert 0 < held[0] < 4
    await t.session.set_hold(False)
    await job
    await t.settled([4.0, 0.0, 0.0])


test_hold_and_resume = scenario(_hold_and_resume)


async def _overrides(t: Target):
    await t.connect()
    s = t.session
    await s.execute_command("M3 S100")
    for setter, value, index in (("set_feed_override", 150, 0), ("set_feed_override", 30, 0),
                                 ("set_rapid_override", 25, 1), ("set_rapid_override", 50, 1),
                                 ("set_spindle_override", 120, 2),
                                 ("set_spindle_override", 60, 2)):
        await getattr(s, setter)(value)
        await until(lambda: s.overrides is not None and s.overrides[index] == value,
                    timeout=20, what=f"{setter}({value}) reported")
    await s.toggle_flood_coolant()
    await until(lambda: "F" in (s.accessories or ""), timeout=20, what="flood coolant on")
    if t.kind != "grblhal":  # GRBL's default build has no mist coolant: the byte is ignored
        await s.toggle_mist_coolant()
        await s.execute_command("G4 P0.3")
        assert "M" not in (s.accessories or "")
    # The spindle stops during a hold and starts again with the resume.
    job = asyncio.ensure_future(s.run("G1 X10 F300"))
    await until(lambda: t.position()[0] > 0.2, timeout=20, what="under way")
    await s.set_hold(True)
    await t.state("Hold:0")
    await until(lambda: "S" in (s.accessories or ""), timeout=20, what="spindle on in hold")
    await s.toggle_spindle_stop()
    await until(lambda: "S" not in (s.accessories or ""), timeout=20, what="spindle stopped")
    await s.set_hold(False)
    await job
    await until(lambda: "S" in (s.accessories or ""), timeout=20, what="spindle restored")


test_every_override = scenario(_overrides)


async def _jog(t: Target):
    await t.connect()
    await t.session.jog(600, [("X", 1)])
    await t.state("Idle")
    await until(lambda: t.position()[0] == pytest.approx(1.0, abs=1e-3), what="jog done")
    await t.session.jog(300, [("X", 20)])
    await t.state("Jog")
    await t.session.cancel_jog()
    await t.state("Idle")
    await asyncio.sleep(0.3)
    assert 1.0 < t.position()[0] < 21.0
    assert t.session.state.error is None


test_jog_and_jog_cancel = scenario(_jog)


async def _cancel(t: Target):
    await t.connect()
    job = asyncio.ensure_future(t.session.run("G1 X10 F300\nG1 X0\nG1 X10\n"))
    await t.state("Run")
    await t.session.cancel()
    await asyncio.gather(job, return_exceptions=True)
    # A reset in motion loses the position: the firmware asks for an unlock.
    await t.state("Alarm")
    await t.session.unlock()
    await t.state("Idle")
    stopped = t.position()
    await asyncio.sleep(0.3)
    assert t.position() == stopped and 0 < stopped[0] < 10


test_cancel_mid_motion = scenario(_cancel)


async def _settings(t: Target):
    await t.connect()
    await t.session.write_setting("110", "600")
    settings = dict(await t.session.read_settings())
    assert float(settings["110"]) == 600.0 and float(settings["120"]) == 1000.0
    with pytest.raises(RuntimeError, match="GRBL error"):
        await t.session.write_setting("110", "-1")
    assert t.session.state.error.code == 4


test_settings_read_and_write = scenario(_settings)


async def _probe(t: Target):
    # GRBL's simulator reads every input pin high: invert the probe so that it is open.
    await t.connect(settings=[("6", "1")] if t.kind == "grbl" else [])
    assert await t.session.run_probe_cycle("z", -2, 300) is None
    await t.state("Alarm")
    assert t.session.state.error.code == 5
    await t.session.unlock()
    await t.state("Idle")


test_probe_without_contact = scenario(_probe, probe_contact=False)


async def _soft_limits(t: Target):
    await t.connect(settings=[("22", "1"), ("20", "1")])
    await t.session.reset()
    await t.state("Idle", "Alarm")
    if t.report()["state"] == "Alarm":
        await t.session.unlock()
    with pytest.raises(RuntimeError, match="GRBL error 15"):
        await t.session.jog(300, [("X", 10)])
    # The move raises the alarm, and the firmware serves nothing until a reset; the session
    # resets it, and it greets again.
    greeted = t.greetings()
    await asyncio.gather(t.session.run("G0 X10"), return_exceptions=True)
    assert t.session.state.error.code == 2
    await until(lambda: t.greetings() > greeted, timeout=15, what="the greeting after a reset")
    await t.state("Alarm")
    await t.session.reset()
    await t.session.unlock()
    await t.state("Idle")


test_soft_limits = scenario(_soft_limits, not_on={
    "grblhal": "grblHAL applies soft limits only to a homed machine, and the simulator is not "
               "homed here (a jog beyond travel moves, a G0 beyond it is not stopped)"})


async def _errors_and_alarms(t: Target):
    await t.connect()
    # A reset in motion raises an alarm; G-code is refused until the unlock.
    job = asyncio.ensure_future(t.session.run("G1 X10 F300"))
    await t.state("Run")
    await t.session.cancel()
    await asyncio.gather(job, return_exceptions=True)
    await t.state("Alarm")
    assert t.session.state.error.code == 3
    assert await t.session.execute_command("G0 X0") == ["error:9"]
    await t.session.unlock()
    await t.state("Idle")
    # Bad lines. The unknown "$" command comes last: grblHAL's simulator refuses every line
    # after it with error:3.
    for line, code in (("G0 G1 X1", 24), ("G2 X10 Y0 R1 F100", 34), ("$ABC", 2)):
        answer = await t.session.execute_command(line)
        if t.kind == "grblhal":  # grblHAL numbers some of these errors its own way
            assert len(answer) == 1 and answer[0].startswith("error:")
        else:
            assert answer == [f"error:{code}"]


test_errors_and_alarms = scenario(_errors_and_alarms)


def _wrote_reset(t: Target, since: int) -> bool:
    return 0x18 in bytes(t.relay.to_device[since:])


async def _attach(t: Target, **config) -> tuple:
    """A second session on the same link, connected as `config` asks; its recorder too."""
    events = Recorder()
    session = GrblSession(dict(CONFIG, port=t.relay.path, **config), event_callback=events)
    await session.connect()
    await until(lambda: any(s in ("CONNECTED", "ERROR") for s, _ in events.statuses()),
                timeout=20, what="the attempt's end")
    return session, events


async def _attached_as_it_is(t: Target):
    await t.connect()
    # A move left running by a host that went away.
    await t.session.execute_command("G1 X40 F600")
    await t.state("Run")
    await t.session.disconnect()
    since = len(t.relay.to_device)
    # Looking at it leaves it running: no reset, no line.
    observer, events = await _attach(t, observe=True)
    try:
        assert ("CONNECTED", None) in events.statuses()
        assert any(m and "the machine is running a job (Run" in m for _, m in events.statuses())
        assert observer.state.status == DeviceStatus.RUN
    finally:
        await observer.disconnect()
    assert not _wrote_reset(t, since)
    assert set(bytes(t.relay.to_device[since:])) == {ord("?")}
    # A session that will write lines stops it with a soft reset, and says why.
    writer, events = await _attach(t)
    try:
        assert any(m and "soft-resetting it" in m for _, m in events.statuses())
        assert ("CONNECTED", None) in events.statuses()
    finally:
        await writer.disconnect()
    assert _wrote_reset(t, since)
    await t.state("Alarm")  # a reset in motion: the position is no longer trusted
    assert 0 < t.position()[0] < 40


test_attached_as_it_is = scenario(_attached_as_it_is)


async def _idle_is_not_reset(t: Target):
    await t.connect()
    await t.session.execute_command("G1 X2 F600")
    await t.settled([2.0, 0.0, 0.0])
    await t.session.disconnect()
    since = len(t.relay.to_device)
    writer, events = await _attach(t)
    try:
        assert ("CONNECTED", None) in events.statuses()
        assert await writer.execute_command("G91 G0 X1") == ["ok"]
        await t.settled([3.0, 0.0, 0.0])
    finally:
        await writer.disconnect()
    assert not _wrote_reset(t, since)


test_an_idle_machine_is_not_reset = scenario(_idle_is_not_reset)


async def _limit_alarm_recovers(t: Target):
    await t.connect(settings=[("22", "1"), ("20", "1")])
    await t.session.reset()
    await t.state("Idle", "Alarm")
    if t.report()["state"] == "Alarm":
        await t.session.unlock()
    await t.session.disconnect()
    # Another host's move beyond the travel: the soft-limit alarm, and then silence.
    with contextlib.closing(FirmwareEndpoint(t.relay.path)) as other:
        other.write(b"G0 X10\n")
        other.read(lambda lines: any(line.startswith("ALARM:2") for line in lines), 10.0)
    since = len(t.relay.to_device)
    # Looking does not reset it; the observer says what it may be waiting for.
    observer, events = await _attach(t, observe=True, handshake_timeout=1.5)
    await observer.disconnect()
    assert any(s == "ERROR" and "limit alarm" in (m or "") for s, m in events.statuses())
    assert not _wrote_reset(t, since)
    # A session that will write lines resets it, reports the alarm lock, and unlocks it.
    writer, events = await _attach(t, handshake_timeout=1.5)
    try:
        assert any(m and "answered nothing until a soft reset" in m
                   for _, m in events.statuses())
        await writer.unlock()
        assert await writer.execute_command("G0 X-1") == ["ok"]  # within the travel
    finally:
        await writer.disconnect()
    assert _wrote_reset(t, since)


test_a_limit_alarm_recovers_on_the_next_connection = scenario(_limit_alarm_recovers, not_on={
    "grblhal": "grblHAL applies soft limits only to a homed machine, and the simulator is not "
               "homed here"})


async def _resume_after_a_long_deceleration(t: Target):
    # GRBL's own acceleration on X (10 mm/s²): from 50 mm/s a feed hold takes 5 s to stop,
    # longer than this session's command time-out.
    await t.connect(settings=[("120", "10"), ("110", "3000")])
    await t.session.disconnect()
    session, _ = await _attach(t, command_timeout=3.0)
    try:
        job = asyncio.ensure_future(session.run("G1 X300 F3000"))
        await until(lambda: t.position()[0] > 130, timeout=30, what="full speed")
        await session.set_hold(True)
        await t.state("Hold")
        # Resumed at once, while the machine is still slowing down (Hold:1).
        await session.set_hold(False)
        await job
        await t.settled([300.0, 0.0, 0.0], timeout=60)
    finally:
        await session.disconnect()


test_resume_after_a_long_deceleration = scenario(_resume_after_a_long_deceleration, timeout=120)


async def _nothing_reported_done_that_was_not(t: Target):
    await t.connect(settings=[("22", "1"), ("20", "1")])
    await t.session.reset()
    await t.state("Idle", "Alarm")
    if t.report()["state"] == "Alarm":
        await t.session.unlock()
    # A check that meets a soft-limit alarm: the line and the alarm are its result, the
    # controller is reset and out of check mode.
    rejected = await t.session.check("G0 X-1\nG0 X10\nG0 X-2\n")
    assert [(n, line, e.code) for n, line, e in rejected] == [(2, "G0 X10", 2)]
    assert b"$C" in bytes(t.relay.to_device) and b"G0 X-2" not in bytes(t.relay.to_device)
    await t.state("Alarm")
    await t.session.unlock()
    await t.state("Idle")
    # A job in check mode is a check: nothing moves, and it ends.
    assert (await t.session.execute_command("$C"))[-1] == "ok"
    await t.session.run("G0 X-5\nG0 X-6\n", None, None, None, wait_for_idle=True)
    assert t.session.state.status == DeviceStatus.CHECK
    assert t.position() == pytest.approx([0.0, 0.0, 0.0])
    # Leaving check mode resets the controller, which drops a status query that reaches it
    # meanwhile: the polls must go on all the same.
    await t.session.execute_command("$C")
    await t.state("Idle")
    # Commands that a cancel drops are not written, and fail.
    job = asyncio.ensure_future(t.session.run("G1 X-40 F300\nG1 X0\n"))
    await t.state("Run")
    cancel = t.session.cancel()
    queued = [t.session.execute_command("M8"), t.session.write_setting("110", "4321")]
    await cancel
    await asyncio.gather(job, return_exceptions=True)
    for outcome in await asyncio.gather(*queued, return_exceptions=True):
        assert isinstance(outcome, RuntimeError) and "not written" in str(outcome), outcome
    sent = bytes(t.relay.to_device)
    assert b"M8" not in sent and b"$110=4321" not in sent


test_nothing_reported_done_that_was_not = scenario(_nothing_reported_done_that_was_not, not_on={
    "grblhal": "grblHAL applies soft limits only to a homed machine, and the simulator is not "
               "homed here"})
