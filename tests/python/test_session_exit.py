"""Interpreter exit with live sessions: a script that leaves a session connected (mock-backed,
idle or busy, or on a serial port) or streaming a job with commands waiting for the link (on the
mock, a pseudo-terminal or TCP) ends promptly and cleanly every time, and an operation whose loop was closed before it finished has
its outcome printed instead of crashing anything."""
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_scripts import PRELUDE, exit_run, run_script

# Connects, runs a command, leaves more commands (and with "busy" a slow device) in flight and
# exits without disconnecting: the connection loop, the reader, the queue loop and the bridge
# tasks are all alive when the interpreter goes down.
CONNECTED_SCRIPT = PRELUDE + """
busy = sys.argv[1] == "busy"
events = Recorder()
if sys.argv[1] == "serial":
    # The emulator on a pseudo-terminal: the session's serial reader is blocked in the port
    # when the interpreter goes down.
    from grbl_links import PtyDevice
    device = PtyDevice(GrblEmulator()).plug()
    session = GrblSession(dict(FAST, port=device.path), event_callback=events)
else:
    mock = MockTransport()
    pump = MockPump(mock, GrblEmulator(service_time=0.05 if busy else 0.0)).start()
    session = GrblSession.with_transport(mock, FAST, event_callback=events)

async def main():
    await session.connect()
    await until(lambda: ("CONNECTED", None) in events.statuses(), timeout=20)
    assert (await session.execute_command("$I"))[-1] == "ok"
    if busy:
        for _ in range(20):
            session.execute_command("G4 P0")
        session.execute_interactive_command("$$")
        await asyncio.sleep(0.05)

asyncio.run(main())
print("exiting", flush=True)
"""


def assert_clean(returncode, stderr):
    assert returncode == 0, stderr
    assert "Fatal" not in stderr and "terminate" not in stderr, stderr


@pytest.mark.parametrize("mode", ["idle", "busy", "serial"])
def test_exit_with_a_connected_session_is_clean_every_time(mode):
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: run_script(CONNECTED_SCRIPT, mode), range(50)))
    for out in results:
        assert_clean(out.returncode, out.stderr)
        assert out.stdout == "exiting\n", out.stderr


# On the pseudo-terminal and TCP the controller lives in this process and outlives the script.
# bench/bench_exit.py makes 100 runs per link and times them.
@pytest.mark.parametrize("link, runs", [("mock", 50), ("pty", 20), ("tcp", 20)])
def test_exit_with_a_running_job_and_a_command_waiting_is_clean_every_time(link, runs):
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: exit_run(link), range(runs)))
    for run in results:
        assert_clean(run.returncode, run.stderr)
        assert run.exit_seconds is not None, run.stdout + run.stderr


def test_loop_closed_before_the_command_completes():
    out = run_script(PRELUDE + textwrap.dedent("""
    mock = MockTransport()
    pump = MockPump(mock, GrblEmulator(service_time=0.3)).start()
    events = Recorder()
    session = GrblSession.with_transport(mock, dict(FAST, command_timeout=5.0),
                                         event_callback=events)

    async def main():
        await session.connect()
        await until(lambda: ("CONNECTED", None) in events.statuses(), timeout=20)
        return session.execute_command("G4 P0")

    loop = asyncio.new_event_loop()
    fut = loop.run_until_complete(main())
    loop.close()
    time.sleep(1.5)  # the device answers meanwhile
    print("pending" if not fut.done() else "done", flush=True)
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "pending\n"
    assert "Traceback (most recent call last)" in out.stderr
    assert "RuntimeError: Event loop is closed" in out.stderr


def test_operations_after_the_exit_hook_fail_at_once():
    # Exit handlers run last-registered first: this one, registered before the module is
    # imported, runs after the module's hook has shut the runtime down. The operations it
    # awaits must fail at once instead of leaving the interpreter waiting for ever.
    out = run_script(textwrap.dedent("""
    import asyncio, atexit

    def clean_up():
        async def main():
            for call in (session.disconnect, lambda: session.execute_command("$G"),
                         lambda: session.run("G0 X1")):
                try:
                    await asyncio.wait_for(call(), 5)
                except RuntimeError as e:
                    print(e, flush=True)
        asyncio.run(main())

    atexit.register(clean_up)
    """) + PRELUDE + textwrap.dedent("""
    mock = MockTransport()
    pump = MockPump(mock, GrblEmulator()).start()
    events = Recorder()
    session = GrblSession.with_transport(mock, FAST, event_callback=events)

    async def main():
        await session.connect()
        await until(lambda: ("CONNECTED", None) in events.statuses(), timeout=20)

    asyncio.run(main())
    """))
    assert out.returncode == 0, out.stderr
    message = ("the quillrace runtime has shut down (the interpreter is exiting); "
               "the operation was not started\n")
    assert out.stdout == message * 3, out.stderr
