"""Queued and interactive commands through the Python API."""

import asyncio

import pytest

import quillrace

GrblSession = quillrace.grbl.GrblSession
MockTransport = quillrace.grbl.MockTransport

from session_helpers import FAST, Rig, run, until


def test_commands_return_exactly_the_device_lines():
    async def main():
        async with Rig() as rig:
            await rig.connected()
            settings = await rig.session.execute_command("$$")
            assert settings[-1] == "ok" and "$13=0" in settings
            assert all(line.startswith("$") for line in settings[:-1])
            assert await rig.session.execute_interactive_command("$I") == [
                "[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"]
            # An error answer is data, and it is recorded as the device error.
            assert await rig.session.execute_command("G1 X") == ["error:2"]
            assert rig.session.state.error.code == 2

    run(main())


def test_queued_commands_go_out_one_at_a_time():
    async def main():
        async with Rig({"command_timeout": 5.0}, service_time=0.1) as rig:
            await rig.connected()
            results = await asyncio.gather(*(rig.session.execute_command(f"G0 X{i}")
                                             for i in range(3)))
            assert results == [["ok"]] * 3
            assert rig.device.max_waiting_lines == 1
            # Each call enters the queue from its own runtime task, so the order between the
            # three is not fixed; each goes out once, never two in the device at a time.
            assert sorted(line for line in rig.device.lines if line.startswith("G0")) == [
                "G0 X0", "G0 X1", "G0 X2"]

    run(main())


@pytest.mark.parametrize("method", ["execute_command", "execute_interactive_command"])
def test_an_answer_that_never_comes_is_owed_until_the_controller_resets(method):
    async def main():
        async with Rig() as rig:
            await rig.connected()
            rig.device.silent = True
            with pytest.raises(TimeoutError, match="^operation timed out$"):
                await getattr(rig.session, method)("$G")
            rig.device.silent = False
            # Its line may still be in the controller: it stays counted (its answer, should it
            # come, goes to nobody).
            assert rig.session.pending_commands == ["$G"]
            # A reset discards whatever the controller held: nothing is owed any more.
            rig.mock.push(b"\r\nGrbl 1.1h ['$' for help]\r\n")
            await until(lambda: rig.session.pending_commands == [])
            assert (await getattr(rig.session, method)("G0 X1"))[-1] == "ok"

    run(main())


def test_line_breaks_are_refused_and_nothing_is_sent():
    async def main():
        async with Rig() as rig:
            await rig.connected()
            before = [w for w in rig.written() if w != b"?"]
            for text in ["G0 X1\nG0 X2", "G0 X1\r\n", "\r"]:
                with pytest.raises(RuntimeError, match="line break"):
                    await rig.session.execute_command(text)
                with pytest.raises(RuntimeError, match="line break"):
                    await rig.session.execute_interactive_command(text)
            assert [w for w in rig.written() if w != b"?"] == before

    run(main())


def test_cancelling_a_future_does_not_break_the_session():
    async def main():
        async with Rig(service_time=0.05) as rig:
            await rig.connected()
            fut = rig.session.execute_command("G0 X5")
            fut.cancel()
            assert await rig.session.execute_interactive_command("$G") == [
                "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"]
            assert await rig.session.execute_command("G0 X6") == ["ok"]
            # Whether the cancelled command ran depends on whether it had been written when the
            # cancel reached it (test_session_outcomes shows one withdrawn in time).

    run(main())


def test_async_methods_need_a_running_loop_and_send_nothing_without_one():
    mock = MockTransport()
    session = GrblSession.with_transport(mock, FAST)
    calls = [session.connect, session.disconnect,
             lambda: session.execute_command("$$"),
             lambda: session.execute_interactive_command("$$")]
    for call in calls:
        with pytest.raises(RuntimeError):
            call()
    assert mock.sent() == []


def test_commands_before_connect_fail_as_connection_errors():
    async def main():
        session = GrblSession.with_transport(MockTransport(), FAST)
        with pytest.raises(ConnectionError, match="^command queue unavailable$"):
            await session.execute_command("$$")
        with pytest.raises(ConnectionError, match="^Serial transport not connected$"):
            await session.execute_interactive_command("$$")

    run(main())


def test_command_argument_must_be_text():
    session = GrblSession.with_transport(MockTransport())
    with pytest.raises(TypeError, match="^argument 'command': "):
        session.execute_command(b"$$")
    with pytest.raises(TypeError):
        session.execute_interactive_command()
