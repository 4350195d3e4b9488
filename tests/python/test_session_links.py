"""Sessions over real links: the emulated controller on a pseudo-terminal (the serial transport)
and on a loopback TCP port (the telnet transport), including losing the device and getting it
back."""

import asyncio
import os
import socket

import pytest

import quillrace
from grbl_emulator import SOFT_RESET, GrblEmulator, stiff
from grbl_links import PtyDevice, TcpDevice
from session_helpers import FAST, GrblSession, Recorder, run, until


class LinkRig:
    """A session configured for a real link to an emulated controller."""

    def __init__(self, kind, tmp_path, config=None, **emulator):
        self.kind = kind
        device = GrblEmulator(**emulator)
        if kind == "serial":
            self.dev = PtyDevice(device, directory=str(tmp_path)).plug()
            link = {"port": self.dev.path, "baudrate": 115200}
            self.uri = f"serial://{self.dev.path}"
        else:
            self.dev = TcpDevice(device).plug()
            link = {"host": "127.0.0.1", "tcp_port": self.dev.port}
            self.uri = f"tcp://127.0.0.1:{self.dev.port}"
        self.device = device
        self.events = Recorder()
        cfg = dict(FAST)
        # The emulated controller answers from a Python thread of this process, which a loaded
        # machine can hold off for a while: no test here waits for a handshake or command to time
        # out, so give them room instead of a reconnect that no assertion expects.
        cfg.update(handshake_timeout=5.0, command_timeout=5.0)
        cfg.update(link)
        cfg.update(config or {})
        self.session = GrblSession(cfg, event_callback=self.events)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        try:
            await self.session.disconnect()
        finally:
            self.dev.unplug()

    async def connected(self, count=1):
        await until(lambda: self.events.statuses().count(("CONNECTED", None)) >= count,
                    what="CONNECTED")

    def host_links(self):
        """How many links the host holds open to the device right now."""
        if self.kind == "tcp":
            return 1 if self.dev._client is not None else 0
        slave = self.dev.slave_name
        fds = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                fds.append(os.readlink(f"/proc/self/fd/{fd}"))
            except OSError:
                pass
        return fds.count(slave) - 1  # the emulator keeps one of its own


KINDS = ["serial", "tcp"]


@pytest.mark.parametrize("kind", KINDS)
def test_connect_handshake_and_commands(kind, tmp_path):
    async def main():
        async with LinkRig(kind, tmp_path) as rig:
            assert rig.session.resource_uri == rig.uri
            assert await rig.session.connect() == ()
            await rig.connected()
            assert rig.session.rx_buffer_size == 128
            assert await rig.session.execute_interactive_command("$I") == [
                "[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"]
            assert await rig.session.execute_command("G0 X5 Y-2") == ["ok"]
            assert await rig.session.execute_command("G1 X") == ["error:2"]
            await until(lambda: rig.session.state.machine_pos[0] == 5.0, what="position report")
            # The handshake's status query and the build-info query went first, byte exact.
            sent = rig.dev.take_received()
            # (the controller proves itself idle: no soft reset)
            assert sent.startswith(b"???$I\n")
            assert rig.device.lines[-2:] == ["G0 X5 Y-2", "G1 X"]
            assert rig.device.overflows == 0
            assert rig.host_links() == 1

            await rig.session.disconnect()
            await until(lambda: rig.events.statuses()[-1] == ("DISCONNECTED", None),
                        what="DISCONNECTED")
            # The reader let go of the link too: the device sees its host gone.
            await until(lambda: rig.host_links() == 0, what="link released")
            # Nothing polls any more: no link comes back on which a poll could travel. (Bytes
            # the device reads now may have been written before the link closed.)
            await asyncio.sleep(0.2)
            assert rig.host_links() == 0

    run(main())


def _refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    "config, message",
    [
        ({"port": "/dev/does-not-exist-quillrace"}, os.strerror(2)),
        ({"port": "/dev/null"}, os.strerror(25)),  # not a serial device
        ({"host": "127.0.0.1", "tcp_port": _refused_port()}, os.strerror(111)),
    ],
)
def test_opening_failure_reports_the_system_text_and_retries(config, message):
    async def main():
        events = Recorder()
        session = GrblSession({**FAST, **config}, event_callback=events)
        await session.connect()
        await until(lambda: events.statuses().count(("SLEEPING", None)) >= 2, what="retries")
        await session.disconnect()
        await until(lambda: events.statuses()[-1] == ("DISCONNECTED", None), what="DISCONNECTED")
        assert events.statuses()[:3] == [("ERROR", "connection error: " + message),
                                         ("SLEEPING", None),
                                         ("ERROR", "connection error: " + message)]

    run(main())


@pytest.mark.parametrize("kind", KINDS)
def test_device_loss_sleeps_then_reconnects_when_it_returns(kind, tmp_path):
    async def main():
        async with LinkRig(kind, tmp_path) as rig:
            await rig.session.connect()
            await rig.connected()

            rig.dev.unplug()
            await until(lambda: ("SLEEPING", None) in rig.events.statuses(), what="SLEEPING")
            # While it is away, every attempt fails to open the link and is retried.
            await until(lambda: rig.events.statuses().count(("SLEEPING", None)) >= 3,
                        what="failed attempts")
            # The end of the device's stream is reported at once, then each failed opening.
            errors = [m for s, m in rig.events.statuses() if s == "ERROR"]
            assert errors[0] == "connection lost"
            assert len(errors) > 1 and all(m.startswith("connection error: ") for m in errors[1:])

            rig.dev.plug()
            await rig.connected(count=2)
            assert await rig.session.execute_command("G0 X1") == ["ok"]
            assert rig.host_links() == 1

    run(main())


# ---- jobs over real links ----------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_job_of_5000_lines_streams_every_line_in_order_without_overflow(kind, tmp_path):
    n = 5000
    lines = [f"G1 X{i % 200}.{i % 7} Y{(i * 7) % 90} F{1000 + i % 50}" for i in range(n)]
    progress = []

    async def main():
        async with LinkRig(kind, tmp_path) as rig:
            await rig.session.connect()
            await rig.connected()
            start = len(rig.device.lines)
            job = rig.session.run("\n".join(lines), {i: i for i in range(n)}, None,
                                  progress.append)
            assert await asyncio.wait_for(job, 90) == ()
            assert rig.device.lines[start:] == lines
            assert rig.device.overflows == 0
            await until(lambda: len(progress) >= n, what="progress delivery")
            assert progress == list(range(n))
            await until(lambda: ("job_finished", ()) in rig.events.events, what="job_finished")
            assert rig.session.buffer_count == 0 and rig.session.pending_commands == []

    run(main(), timeout=100)


@pytest.mark.parametrize("kind", KINDS)
def test_cancel_mid_job_resets_the_controller(kind, tmp_path):
    async def main():
        async with LinkRig(kind, tmp_path, {"safety_shutdown_delay": 0.02},
                           service_time=0.005) as rig:
            await rig.session.connect()
            await rig.connected()
            progress = []
            job = rig.session.run("\n".join(f"G1 X{i}" for i in range(1000)),
                                  {i: i for i in range(1000)}, None, progress.append)
            await until(lambda: len(progress) > 10, what="progress")
            assert await rig.session.cancel() == ()
            with pytest.raises(quillrace.grbl.JobCancelled):
                await asyncio.wait_for(job, 20)
            assert not rig.session.job_running
            # The reset is a realtime byte without an answer: wait for the device to read it.
            await until(lambda: SOFT_RESET in rig.device.realtime, what="soft reset at the device")
            assert len(rig.device.lines) < 1000  # the rest was never sent
            await until(lambda: ("job_finished", ()) in rig.events.events, what="job_finished")

    run(main())


@pytest.mark.parametrize("kind", KINDS)
def test_link_loss_mid_job_stops_it_and_the_session_reconnects(kind, tmp_path):
    async def main():
        async with LinkRig(kind, tmp_path, {"stall_timeout_default": 0.5,
                                            "stall_timeout_min": 0.5},
                           service_time=0.002) as rig:
            await rig.session.connect()
            await rig.connected()
            start = len(rig.device.lines)
            job = rig.session.run("\n".join(f"G1 X{i}" for i in range(5000)))
            await until(lambda: len(rig.device.lines) > start + 50, what="streaming")
            rig.dev.unplug()
            with pytest.raises(quillrace.grbl.JobFailed) as failed:
                await asyncio.wait_for(job, 20)
            assert failed.value.reason == "link_lost"
            assert not rig.session.job_running
            error = rig.session.state.error
            assert (error.code, error.title) == (-1, "Job Error")
            await until(lambda: ("SLEEPING", None) in rig.events.statuses(), what="SLEEPING")

            rig.dev.plug()
            await rig.connected(count=2)
            assert await rig.session.execute_command("G0 X1") == ["ok"]
            assert rig.device.overflows == 0

    run(main())


@pytest.mark.parametrize("kind", KINDS)
def test_a_relay_that_keeps_the_controller_running_is_reset_before_counting(kind, tmp_path):
    # Behind a relay that does not reset the controller (reset_on_open is off), a job's link is
    # lost with the laser on and seconds of motion still buffered in the controller. The new
    # link must stop that (soft reset, safety commands) and count from an empty buffer: the next
    # job streams whole, without a byte past the receive buffer.
    lost_job = "M3 S300\n" + "\n".join(f"G1 X{2 * (i % 2)} Y{i % 7} F600" for i in range(300))
    next_job = [f"G1 X{i % 10} Y{i % 3} F60000" for i in range(150)]

    async def main():
        # A machine without acceleration limits: the next job's moves take no time to speak of.
        async with LinkRig(kind, tmp_path, {"stall_timeout_default": 5.0},
                           speedup=1.0, reset_time=0.02, settings=stiff(60000)) as rig:
            await rig.session.connect()
            await rig.connected()
            job = rig.session.run(lost_job)
            await until(lambda: rig.device.planner_used >= 10 and rig.device.rx_used > 60,
                        what="a full controller")
            if kind == "serial":
                rig.dev.unplug()
            else:
                rig.dev.drop_client()
            with pytest.raises(quillrace.grbl.JobFailed) as lost:
                await asyncio.wait_for(job, 20)
            assert lost.value.reason == "link_lost"
            assert rig.session.state.error.title == "Job Error"
            if kind == "serial":
                rig.dev.plug()
            await rig.connected(count=2)
            # Nothing of the lost job is left to run, and the laser is off.
            assert rig.device.planner_used == 0 and rig.device.rx_used == 0
            assert rig.device.modal["spindle"] == "M5"
            assert rig.device.auditor.lines_after_reset()[:2] == ["M5", "$I"]

            if rig.device.state == "Alarm":  # the reset stopped motion
                await rig.session.execute_command("$X")
                await until(lambda: rig.session.state.status.name == "IDLE", what="unlocked")
            start = len(rig.device.lines)
            assert await asyncio.wait_for(rig.session.run("\n".join(next_job)), 30) == ()
            assert rig.device.lines[start:] == next_job
            assert rig.device.overflows == 0

    run(main(), timeout=60)


def test_a_board_that_greets_when_the_port_opens_is_not_reset_again(tmp_path):
    async def main():
        async with LinkRig("serial", tmp_path, reset_on_open=True, reset_time=0.05) as rig:
            await rig.session.connect()
            await rig.connected()
            sent = rig.dev.take_received()
            # Its own restart makes it known: "$I" follows the handshake, no soft reset.
            assert SOFT_RESET not in sent and b"$I\n" in sent
            assert len(rig.device.auditor.resets) == 1

    run(main())
