"""Connecting: handshake, build info, polling, failures, reconnecting and disconnecting."""

import asyncio
import os
import subprocess
import sys

import pytest

import quillrace

from session_helpers import Rig, run, until


def test_connect_handshakes_once_queries_build_info_then_polls():
    async def main():
        # A long handshake interval: an answering device needs exactly one query.
        async with Rig({"handshake_poll_interval": 2.0, "handshake_timeout": 5.0}) as rig:
            assert await rig.session.connect() == ()
            await until(lambda: ("CONNECTED", None) in rig.events.statuses())
            await until(lambda: rig.written().count(b"?") >= 4, what="status polls")
            writes = rig.written()
            # The controller is soft-reset before anything is counted: the link may be new, the
            # controller not.
            assert writes[:3] == [b"?", b"\x18", b"$I\n"]
            assert set(writes[3:]) == {b"?"}
            assert rig.events.statuses()[0] == ("CONNECTED", None)
            assert ("rx_buffer_size", 128) in rig.events.named("config_changed")
            assert rig.session.rx_buffer_size == 128
            assert rig.session.buffer_count == 0
            assert rig.device.overflows == 0

    run(main())


def test_silent_device_reports_error_then_sleeps_and_tries_again():
    async def main():
        async with Rig(silent=True) as rig:
            await rig.session.connect()
            await until(lambda: rig.events.statuses().count(("SLEEPING", None)) >= 2,
                        what="two attempts")
            statuses = rig.events.statuses()
            assert statuses[:3] == [("ERROR", "No response from device"), ("SLEEPING", None),
                                    ("ERROR", "No response from device")]
            assert set(rig.written()) == {b"?"}  # handshake queries only, nothing else

    run(main())


def test_disconnect_during_handshake_ends_without_another_attempt():
    async def main():
        async with Rig({"handshake_timeout": 5.0}, silent=True) as rig:
            await rig.session.connect()
            await until(lambda: rig.written(), what="first handshake query")
            assert await rig.session.disconnect() == ()
            # Events reach Python through the event queue, which may trail the future.
            await until(lambda: rig.events.statuses(), what="DISCONNECTED")
            assert rig.events.statuses() == [("DISCONNECTED", None)]
            count = len(rig.written())
            await asyncio.sleep(0.3)
            assert len(rig.written()) == count
            assert rig.events.statuses() == [("DISCONNECTED", None)]

    run(main())


def test_connect_twice_restarts_cleanly():
    async def main():
        async with Rig() as rig:
            await rig.connected()
            await rig.session.connect()
            await until(lambda: rig.events.statuses().count(("CONNECTED", None)) == 2)
            assert rig.written().count(b"$I\n") == 2
            assert await rig.session.execute_command("G0 X1") == ["ok"]
            await rig.session.disconnect()
            count = len(rig.written())
            await asyncio.sleep(0.2)
            assert len(rig.written()) == count  # no loop survived

    run(main())


def test_override_beats_the_reported_size():
    async def main():
        async with Rig({"rx_buffer_size_override": 256}) as rig:
            await rig.connected()
            assert rig.session.rx_buffer_size == 256
            assert ("rx_buffer_size", 128) in rig.events.named("config_changed")

    run(main())


def test_lost_link_reconnects_and_forgets_the_old_accounting():
    async def main():
        async with Rig() as rig:
            await rig.connected()
            rig.device.inject("swallow", "G4 P1")
            try:
                await rig.session.execute_command("G4 P1")
            except TimeoutError:
                pass
            assert rig.session.buffer_count == 6  # the unanswered line is still counted

            rig.mock.set_write_error("cable unplugged")
            await until(lambda: ("SLEEPING", None) in rig.events.statuses(), what="link loss")
            rig.mock.set_write_error(None)
            await until(lambda: rig.events.statuses().count(("CONNECTED", None)) == 2,
                        what="reconnect")
            assert rig.session.buffer_count == 0
            assert rig.session.pending_commands == []
            assert await rig.session.execute_interactive_command("$G") == [
                "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"]

    run(main())


def test_interpreter_exits_promptly_with_a_connected_session():
    code = (
        "import asyncio, quillrace\n"
        "from session_helpers import Rig, until\n"
        "async def main():\n"
        "    rig = Rig()\n"
        "    await rig.__aenter__()\n"
        "    await rig.connected()\n"
        "    rig.session.execute_command('G4 P5')\n"  # left pending on purpose
        "    await asyncio.sleep(0.1)\n"
        "    print('connected', flush=True)\n"
        "asyncio.run(main())\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=30, env=env)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "connected"


def test_without_reset_on_connect_the_controller_must_prove_it_is_empty():
    from grbl_emulator import DEFAULT_SETTINGS

    async def main():
        no_reset = {"reset_on_connect": False}
        # Buffer data in the reports ($10=3): Idle and empty is proven, nothing is reset.
        async with Rig(no_reset, settings={**DEFAULT_SETTINGS, 10: "3"}) as rig:
            await rig.connected()
            assert 0x18 not in rig.device.realtime
            assert await rig.session.execute_command("G0 X1") == ["ok"]
        # No buffer data ($10=1): nothing proves it, so the attempt fails and says why.
        async with Rig(no_reset) as rig:
            await rig.session.connect()
            await until(lambda: any(m and "no buffer data" in m for s, m in rig.events.statuses()),
                        what="the refusal")
            assert ("CONNECTED", None) not in rig.events.statuses()
            assert 0x18 not in rig.device.realtime and "$I" not in rig.device.lines

    run(main())


def test_connect_while_a_job_runs_cancels_the_job_first():
    async def main():
        async with Rig(service_time=0.002) as rig:
            await rig.connected()
            job = rig.session.run("\n".join(f"G1 X{i % 9}" for i in range(3000)))
            await until(lambda: len(rig.device.lines) > 50, what="streaming")
            await rig.session.connect()
            with pytest.raises(quillrace.grbl.JobCancelled):
                await job
            await until(lambda: rig.events.statuses().count(("CONNECTED", None)) == 2,
                        what="the new connection")
            # The cancel's reset and safety command came before the new link's start.
            after_cancel = rig.device.auditor.resets[-2].lines
            assert after_cancel == ["M5"]
            assert rig.device.auditor.lines_after_reset()[0] == "$I"
            assert rig.events.named("job_finished") == [()]
            assert rig.device.overflows == 0

    run(main())
