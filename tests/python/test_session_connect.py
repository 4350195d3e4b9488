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
            # An idle controller without buffer data proves itself empty by staying Idle across
            # a status interval: it is looked at, not reset.
            assert writes[:3] == [b"?", b"?", b"?"]
            assert writes.index(b"$I\n") == 3 and b"\x18" not in writes
            assert set(writes[4:]) == {b"?"}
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
            # Handshake queries, and the soft reset a controller halted by a limit alarm
            # needs before it answers again; nothing else.
            assert set(rig.written()) == {b"?", b"\x18"}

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


def _another_hosts_job(device):
    """Lines another host gave the controller before this session's link opened: a ten-second
    move, already running."""
    device.feed(b"G1 X-100 F600\n")
    device.tick()
    assert device.state == "Run"


def _halted_by_a_limit_alarm(device):
    """A soft-limit alarm raised before the link opened: GRBL answers nothing, not even "?",
    until a soft reset."""
    device.feed(b"G0 X-500\n")
    assert device.state == "Alarm" and device.feed(b"?") == b""


RESET_CASES = {
    # case: (config, settings $10, what the controller holds, a reset expected, final status)
    "idle, buffer data": ({}, "3", None, False, "CONNECTED"),
    "idle, no buffer data": ({}, "1", None, False, "CONNECTED"),
    "idle, always": ({"reset_on_connect": True}, "1", None, True, "CONNECTED"),
    "idle, never, no buffer data": ({"reset_on_connect": False}, "1", None, False, "CONNECTED"),
    "running, buffer data": ({}, "3", _another_hosts_job, True, "CONNECTED"),
    "running, no buffer data": ({}, "1", _another_hosts_job, True, "CONNECTED"),
    "running, never": ({"reset_on_connect": False}, "3", _another_hosts_job, False, "ERROR"),
    "running, observed": ({"observe": True}, "3", _another_hosts_job, False, "CONNECTED"),
    "halted": ({}, "1", _halted_by_a_limit_alarm, True, "CONNECTED"),
    "halted, observed": ({"observe": True}, "1", _halted_by_a_limit_alarm, False, "ERROR"),
    "halted, never": ({"reset_on_connect": "never"}, "1", _halted_by_a_limit_alarm, False,
                      "ERROR"),
}


@pytest.mark.parametrize("case", RESET_CASES)
def test_a_new_link_resets_the_controller_only_when_it_must(case):
    from grbl_emulator import DEFAULT_SETTINGS, stiff

    config, report_mask, before, resets, final = RESET_CASES[case]
    settings = {**stiff(600.0), 10: report_mask, 20: "1", 130: "200.000"}

    async def main():
        async with Rig(config, speedup=1.0, settings=settings) as rig:
            if before:
                before(rig.device)
            await rig.session.connect()
            await until(lambda: any(s == final for s, _ in rig.events.statuses()),
                        what=final)
            written = b"".join(rig.written())
            assert (b"\x18" in written) == resets, rig.events.statuses()
            messages = [m for _, m in rig.events.statuses() if m]
            if before is _another_hosts_job:
                assert "the machine is running a job (Run" in messages[0]
                # Nothing of this session's reached the controller before it knew the lines.
                assert rig.device.lines == ["G1 X-100 F600"] + (["$I"] if resets else [])
                if not resets:
                    assert set(rig.written()) == {b"?"} and rig.device.state == "Run"
            if before is _halted_by_a_limit_alarm:
                if resets:
                    assert "answered nothing until a soft reset" in messages[0]
                    assert "reports Alarm now" in messages[0]
                    assert rig.device.state == "Alarm"
                else:
                    assert "limit alarm" in messages[0]

    run(main())


def test_an_observing_session_reads_but_never_changes_the_machine():
    async def main():
        async with Rig({"observe": True}) as rig:
            await rig.connected()
            assert (await rig.session.execute_interactive_command("$G"))[-1] == "ok"
            assert len(await rig.session.read_settings()) > 10
            refused = [rig.session.execute_command("G0 X10"), rig.session.run("G0 X1\n"),
                       rig.session.set_hold(True), rig.session.set_feed_override(110),
                       rig.session.reset(), rig.session.unlock(), rig.session.cancel()]
            for future in refused:
                with pytest.raises(Exception, match="only observes the machine"):
                    await future
            assert [line for line in rig.device.lines] == ["$I", "$G", "$$"]
            assert rig.device.realtime and set(rig.device.realtime) == {ord("?")}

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
            # The cancel's reset and safety command came before the new link's start, which
            # found the controller holding nothing and did not reset it again.
            assert rig.device.auditor.resets[-1].lines[:2] == ["M5", "$I"]
            assert rig.events.named("job_finished") == [()]
            assert rig.device.overflows == 0

    run(main())


def test_polling_goes_on_after_a_status_query_the_controller_dropped():
    async def main():
        # GRBL drops a "?" that reaches it while it resets; nothing else polls here.
        async with Rig({"poll_response_attempts": 3, "poll_response_interval": 0.05}) as rig:
            await rig.connected()
            rig.device.answer_status = False
            polls = rig.written().count(b"?")
            await until(lambda: rig.written().count(b"?") > polls, what="a dropped query")
            rig.device.answer_status = True
            reports = rig.device.status_queries
            await until(lambda: rig.device.status_queries > reports + 3, what="polls again")

    run(main())
