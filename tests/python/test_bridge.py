"""The bridge between the runtime and asyncio, driven through the test-only `_bridge_probe`
extension: synthetic engine operations completing futures, and engine events reaching Python
callbacks. The probe links its own copy of the bridge with its own runtime and exit hook."""
import asyncio
import os
import re
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

probe = pytest.importorskip("_bridge_probe")

import quillrace  # noqa: E402  (PanicException lives on the module's panic type)


def run_script(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=env,
    )


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the drains scheduled on it and records what its exception handler saw."""

    def __init__(self):
        super().__init__()
        self.drains = 0
        self.errors = []
        self.set_exception_handler(lambda loop, ctx: self.errors.append(ctx))

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if type(callback).__name__ == "EventDrainer":
            self.drains += 1
        return super().call_soon_threadsafe(callback, *args, **kwargs)


def run_on(loop, coro):
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


async def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.01)


# ---- futures -----------------------------------------------------------------------------------


def test_outcomes_become_results_or_mapped_exceptions():
    cases = [
        ("value", None, 42),
        ("void", None, ()),
        ("connection", ConnectionError, ("link lost",)),
        ("timeout", TimeoutError, ("operation timed out",)),
        ("device", RuntimeError, ("link lost",)),
        ("buffer_stall", ConnectionError, ("buffer stall: link lost",)),
        ("other", RuntimeError, ("link lost",)),
        ("bad_value", ValueError, ("cannot convert",)),
        ("fault", BaseException, ("fault: link lost",)),
    ]

    async def main():
        futures = [probe.operation(0.01, outcome, "link lost") for outcome, _, _ in cases]
        assert all(isinstance(f, asyncio.Future) for f in futures)
        return await asyncio.gather(*futures, return_exceptions=True)

    results = asyncio.run(main())
    for (outcome, exc_type, expected), got in zip(cases, results):
        if exc_type is None:
            assert got == expected, outcome
        else:
            assert type(got) is not Exception and isinstance(got, exc_type), (outcome, got)
            assert got.args == expected, outcome
            assert got.__cause__ is None, outcome
    # The exact types, not subclasses that happen to match.
    assert type(results[2]) is ConnectionError and type(results[3]) is TimeoutError
    assert type(results[4]) is RuntimeError and type(results[8]).__name__ == "PanicException"
    assert not isinstance(results[8], Exception)


def test_completions_follow_the_order_operations_finish_in():
    async def main():
        done = []
        futures = []
        for delay in (0.3, 0.05, 0.15):
            f = probe.operation(delay)
            f.add_done_callback(lambda _f, d=delay: done.append(d))
            futures.append(f)
        await asyncio.gather(*futures)
        return done

    assert asyncio.run(main()) == [0.05, 0.15, 0.3]


def test_no_running_loop_raises_and_starts_nothing():
    out = run_script(
        """
        import os, _bridge_probe as p
        before = len(os.listdir('/proc/self/task'))
        try:
            p.operation(0)
        except RuntimeError as e:
            print('RuntimeError', e)
        print(before == len(os.listdir('/proc/self/task')))
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["RuntimeError no running event loop", "True"]


def test_cancelled_future_is_left_alone_and_the_bridge_keeps_working():
    loop = CountingLoop()

    async def main():
        f = probe.operation(0.05)
        f.cancel()
        await asyncio.sleep(0.2)  # the operation ends meanwhile
        assert f.cancelled()
        return await probe.operation(0.01)

    assert run_on(loop, main()) == 42
    # The outcome that came after the cancel is dropped: no InvalidStateError on the loop.
    assert loop.errors == []


def test_outcome_for_a_closed_loop_is_printed_and_nothing_crashes():
    out = run_script(
        """
        import asyncio, time, _bridge_probe as p

        async def start():
            return p.operation(0.3, "device", "late")

        loop = asyncio.new_event_loop()
        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.8)
        print("pending" if not fut.done() else "done")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "pending\n"
    assert "Traceback (most recent call last)" in out.stderr
    assert "RuntimeError: Event loop is closed" in out.stderr


def test_after_shutdown_futures_fail_at_once_and_the_hook_is_idempotent():
    out = run_script(
        """
        import asyncio, _bridge_probe as p

        async def main():
            assert await p.operation(0.01) == 42   # the runtime exists
            p.shutdown()
            p.shutdown()
            f = p.operation(0)
            assert isinstance(f, asyncio.Future) and f.done()
            try:
                await f
            except RuntimeError as e:
                print(e)

        asyncio.run(main())
        """
    )
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == ("the quillrace runtime has shut down (the interpreter is exiting); "
                          "the operation was not started\n")


# ---- exit safety ---------------------------------------------------------------------------------

# Leaves operations completing, events flowing and workers asking for the interpreter lock while
# the interpreter exits. With `contended`, a daemon thread started by an exit handler that runs
# just before the bridge's keeps the lock for seconds once the hook lets go of it, so workers are
# still waiting for the lock when the hook gives up on them and finalisation begins.
EXIT_SCRIPT = """
import asyncio, atexit, sys, threading, time, _bridge_probe as p

async def main():
    sink = p.Sink(lambda name, payload: None)
    sink.capture_loop()
    for i in range(400):
        p.operation(0.01 * i)
    p.operation(30, "timeout")
    sink.raise_events(200, True)
    await asyncio.sleep(0.05)
    return sink

sink = asyncio.run(main())
sink.raise_events(200, True)

def spin(seconds, monotonic=time.monotonic):
    end = monotonic() + seconds
    while monotonic() < end:
        pass

go = []

def hog():
    while not go:
        time.sleep(0.0005)
    spin(3)

def before_hook():
    # Holds the lock long enough for workers to queue up on it; the hog, queued first, then
    # takes it for seconds as soon as the bridge's hook lets go of it.
    sys.setswitchinterval(5)
    threading.Thread(target=hog, daemon=True).start()
    go.append(True)
    spin(0.2)

if sys.argv[1] == "contended":
    atexit.register(before_hook)
print("exiting", flush=True)
"""


# Contended runs take seconds each (the hook's limit is spent waiting), so fewer of them.
@pytest.mark.parametrize("mode, runs", [("plain", 50), ("contended", 20)])
def test_exit_with_work_in_flight_is_clean_every_time(mode, runs):
    def once(_):
        return subprocess.run(
            [sys.executable, "-c", EXIT_SCRIPT, mode],
            capture_output=True, text=True, timeout=30,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        )

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(once, range(runs)))
    for out in results:
        assert out.returncode == 0, out.stderr
        assert out.stdout == "exiting\n"
        assert "Fatal" not in out.stderr and "terminate" not in out.stderr, out.stderr


# ---- events --------------------------------------------------------------------------------------


def test_every_event_kind_reaches_the_callback_with_its_payload():
    got = []

    async def main():
        sink = probe.Sink(lambda name, payload: got.append((name, payload)))
        sink.capture_loop()
        sink.raise_events(1, True)
        await wait_for(lambda: len(got) == 7)

    asyncio.run(main())
    names = [n for n, _ in got]
    assert names == [
        "state_changed", "connection_status_changed", "command_status_changed", "job_finished",
        "probe_status_changed", "wcs_updated", "config_changed",
    ]
    state = got[0][1]
    assert type(state).__name__ == "DeviceState"
    assert state.machine_pos == [1.0, 0.0, 0.0]
    assert got[1][1] == ("CONNECTED", None)
    assert got[2][1] == ("ERROR", "error:20")
    assert got[3][1] == ()
    assert got[4][1] == "Probing Z..."
    assert got[5][1] == {"G54": (1.0, 2.0, 3.0), "G55": (-1.5, 0.0, 0.25)}
    assert got[6][1] == ("rx_buffer_size", 128)


def test_a_burst_is_delivered_in_order_by_one_drain():
    loop = CountingLoop()
    got = []

    async def main():
        sink = probe.Sink(lambda name, payload: got.append(payload.machine_pos[0]))
        sink.capture_loop()
        sink.raise_events(10, here=True)  # all ten before the loop gets to run
        await wait_for(lambda: len(got) == 10)
        await asyncio.sleep(0.05)

    run_on(loop, main())
    assert got == [float(i) for i in range(1, 11)]
    assert loop.drains == 1


def test_drainer_type():
    loop = CountingLoop()
    seen = []
    real = loop.call_soon_threadsafe

    def spy(callback, *args, **kwargs):
        seen.append(callback)
        return real(callback, *args, **kwargs)

    loop.call_soon_threadsafe = spy

    async def main():
        sink = probe.Sink(lambda name, payload: None)
        sink.capture_loop()
        sink.raise_events(1)
        await wait_for(lambda: seen)

    run_on(loop, main())
    drainer_type = type(seen[0])
    assert drainer_type.__name__ == "EventDrainer"
    assert drainer_type.__module__ == "quillrace.grbl"
    assert drainer_type.__doc__ == (
        "The loop-side drain callable: invoked via\n`loop.call_soon_threadsafe(drain)`; runs on "
        "the event loop\nthread and delivers every queued event."
    )
    assert not hasattr(quillrace.grbl, "EventDrainer")
    with pytest.raises(TypeError):
        drainer_type()
    assert seen[0]() is None  # an extra drain finds nothing and returns None


def test_without_event_callback_nothing_is_queued():
    loop = CountingLoop()

    async def main():
        sink = probe.Sink(None)
        sink.capture_loop()
        sink.raise_events(5, True)
        await asyncio.sleep(0.2)

    run_on(loop, main())
    assert loop.drains == 0


def test_events_wait_for_the_loop_but_progress_without_it_is_dropped():
    got = []

    async def main():
        sink = probe.Sink(lambda name, payload: got.append(payload.machine_pos[0]))
        sink.set_progress_callback(lambda i: got.append(("progress", i)))
        sink.raise_events(3, here=True)
        sink.raise_progress(0, 2, here=True)
        await asyncio.sleep(0.2)
        assert got == []
        sink.capture_loop()
        sink.raise_events(1)
        await wait_for(lambda: len(got) == 4)
        await asyncio.sleep(0.05)

    asyncio.run(main())
    assert got == [1.0, 2.0, 3.0, 1.0]


def test_progress_and_state_share_a_batch():
    loop = CountingLoop()
    progress, states = [], []

    async def main():
        sink = probe.Sink(lambda name, payload: states.append((name, payload.machine_pos[0])))
        sink.capture_loop()
        sink.set_progress_callback(progress.append)
        sink.raise_progress(3, 5, here=True)
        sink.raise_events(1, here=True)
        await wait_for(lambda: len(progress) == 3 and states)
        # A removed progress callback drops later progress items.
        sink.set_progress_callback(None)
        sink.raise_progress(6, 6)
        await asyncio.sleep(0.1)

    run_on(loop, main())
    assert progress == [3, 4, 5]
    assert states == [("state_changed", 1.0)]
    assert loop.drains == 1


def test_callback_failures_are_logged_and_the_batch_goes_on(tmp_path):
    log = tmp_path / "events.log"
    out = run_script(
        f"""
        import asyncio, time, _bridge_probe as p
        p.configure_log("warn", {str(log)!r})

        class Unprintable(Exception):
            def __str__(self):
                raise ValueError("no text")

        got = []

        def on_event(name, payload):
            got.append(name)
            if name == "state_changed":
                raise ValueError("boom")
            if name == "job_finished":
                raise Unprintable()

        def on_progress(i):
            got.append(i)
            raise KeyError(i)

        async def main():
            sink = p.Sink(on_event)
            sink.capture_loop()
            sink.set_progress_callback(on_progress)
            sink.raise_progress(7, 7, here=True)
            sink.raise_events(1, True, here=True)
            while len(got) < 8:
                await asyncio.sleep(0.01)

        asyncio.run(main())
        print(got)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str([
        7, "state_changed", "connection_status_changed", "command_status_changed",
        "job_finished", "probe_status_changed", "wcs_updated", "config_changed",
    ])
    lines = log.read_text().splitlines()
    assert len(lines) == 3, lines
    assert lines[0].endswith("quillrace::python::events] progress callback failed: KeyError: 7")
    assert lines[1].endswith("quillrace::python::events] event callback failed: ValueError: boom")
    assert lines[2].endswith(
        "event callback failed: Unprintable: <exception str() failed>"
    )
    assert all(re.match(r"\[\S+Z WARN  quillrace::python::events\] ", line) for line in lines)


# ---- watchdog ------------------------------------------------------------------------------------


def test_watchdog_reports_time_alive_and_a_slow_attach():
    out = run_script(
        """
        import asyncio, sys, time, _bridge_probe as p

        async def main():
            await p.operation(0)

        start = time.monotonic()
        asyncio.run(main())
        time.sleep(7.5)
        # Keep the interpreter lock from 7.5 s to 13 s: the 10-second attach must wait ~3 s.
        sys.setswitchinterval(60)
        while time.monotonic() - start < 13:
            pass
        time.sleep(0.5)
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert len(lines) == 1, out.stderr
    m = re.fullmatch(r"\[gil-watchdog\] alive after (\d+)s \(attach took ([\d.]+)(s|ms|µs|ns)\)",
                     lines[0])
    assert m, lines[0]
    assert 10 <= int(m.group(1)) <= 14
    assert m.group(3) == "s" and float(m.group(2)) >= 1.0
