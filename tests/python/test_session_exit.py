"""Interpreter exit with live sessions: a script that leaves a session connected (mock-backed,
idle or busy, or on a serial port) or streaming a job with commands waiting for the link ends
promptly and cleanly every time, and an operation whose loop was closed before it finished has
its outcome printed instead of crashing anything."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import asyncio, sys, time
sys.path.insert(0, {TESTS!r})
from session_helpers import FAST, GrblSession, MockTransport, Recorder, until
from grbl_emulator import GrblEmulator, MockPump
"""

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


# Exits while a job streams, an interactive command waits for the link the job holds, and the
# callbacks keep queueing commands as the job progresses: at exit the tasks hold and wait for the
# same lock, and their frames must unwind on the runtime, not be destroyed under it.
STREAMING_SCRIPT = PRELUDE + """
mock = MockTransport()
pump = MockPump(mock, GrblEmulator(service_time=0.002)).start()
events = Recorder()
issued = []
session = None

def on_event(name, payload):
    events(name, payload)
    if name == "state_changed" and session.job_running:
        issued.append(session.execute_command("$G"))

def on_progress(op):
    if op % 50 == 0:
        issued.append(session.execute_command("$G"))

session = GrblSession.with_transport(mock, FAST, event_callback=on_event)

async def main():
    await session.connect()
    await until(lambda: ("CONNECTED", None) in events.statuses(), timeout=20)
    n = 20000
    session.run("\\n".join(f"G1 X{i % 100} F6000" for i in range(n)), {i: i for i in range(n)},
                None, on_progress)
    await until(lambda: session.buffer_count > 0, timeout=20)
    await until(lambda: len(issued) >= 3, timeout=20)
    session.execute_interactive_command("$$")
    await asyncio.sleep(0.02)  # mostly catches it queued for the link; clean exit either way

asyncio.run(main())
print("exiting", flush=True)
"""


def run_script(code, *args, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True, text=True, timeout=timeout, env=env,
    )


@pytest.mark.parametrize("mode", ["idle", "busy", "serial", "streaming"])
def test_exit_with_a_connected_session_is_clean_every_time(mode):
    script = STREAMING_SCRIPT if mode == "streaming" else CONNECTED_SCRIPT
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: run_script(script, mode), range(50)))
    for out in results:
        assert out.returncode == 0, out.stderr
        assert out.stdout == "exiting\n", out.stderr
        assert "Fatal" not in out.stderr and "terminate" not in out.stderr, out.stderr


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
