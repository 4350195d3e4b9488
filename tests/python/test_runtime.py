"""The shared background runtime: nothing runs before first use, the exit hook is safe to run
when nothing was started and to run twice, and device I/O never waits for the interpreter lock."""
import os
import subprocess
import sys

import pytest

# Captures the exit hook as the module registers it.
CAPTURE_HOOK = (
    "import atexit\n"
    "hooks = []\n"
    "real = atexit.register\n"
    "atexit.register = lambda f, *a, **k: (hooks.append(f), real(f, *a, **k))[1]\n"
    "import quillrace\n"
    "atexit.register = real\n"
    "hook = hooks[0]\n"
)


def run_script(code, timeout=30):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env
    )


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc task lists")
def test_import_starts_no_os_thread():
    # Native threads are invisible to `threading`: count the process's OS threads instead.
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import quillrace\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    out = run_script(code)
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.split()
    assert before == after


def test_exit_with_nothing_started_is_clean():
    out = run_script("import quillrace\n")
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


def test_exit_hook_twice_and_before_any_runtime():
    code = CAPTURE_HOOK + (
        "assert hook() is None\n"
        "assert hook() is None\n"
        "atexit._run_exitfuncs()\n"
        "print('ok')\n"
    )
    out = run_script(code)
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")


# A virtual controller on a pseudo-terminal in a process of its own (so that it keeps running
# whatever this process's interpreter lock does): prints the terminal's path, then "all" once it
# has received every line of the job, or "stalled" if that takes longer than 60 s.
DEVICE = """
import sys, time
from quillrace_tools import VirtualGrbl, serve_pty
lines = int(sys.argv[1])
controller = VirtualGrbl(speedup=None)
path, handle = serve_pty(controller)
print(path, flush=True)
while not any(l.startswith("G1") for l in controller.lines):
    time.sleep(0.005)
deadline = time.monotonic() + 60
while sum(l.startswith("G1") for l in controller.lines) < lines and time.monotonic() < deadline:
    time.sleep(0.005)
done = sum(l.startswith("G1") for l in controller.lines) >= lines
print("all" if done else "stalled", flush=True)
sys.stdin.read()
handle.close()
"""


def test_device_io_goes_on_while_python_holds_the_interpreter_lock():
    """A progress callback that keeps the interpreter lock (a blocking call that does not let
    go of it) must not stop the job: the runtime's workers never wait for the lock, so the
    controller still receives every line, and the callback's wait ends because of it."""
    import asyncio
    import ctypes

    import quillrace
    from cli_helpers import cli_env

    lines = 300
    device = subprocess.Popen([sys.executable, "-c", DEVICE, str(lines)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=cli_env())
    libc = ctypes.PyDLL(None)  # calls through PyDLL keep the interpreter lock
    fd = device.stdout.fileno()

    def read_line():
        out = b""
        buf = ctypes.create_string_buffer(1)
        while not out.endswith(b"\n"):
            n = libc.read(fd, buf, 1)
            assert n == 1, "the device process ended"
            out += buf.raw
        return out.decode().strip()

    try:
        path = read_line()
        told = []

        def on_progress(op_index):
            if op_index == 0:  # a drain is running: the next progress schedules another
                told.append(read_line())

        async def main():
            connected = asyncio.Event()

            def on_event(name, payload):
                if name == "connection_status_changed" and payload[0] == "CONNECTED":
                    connected.set()

            session = quillrace.grbl.GrblSession({"port": path, "baudrate": 115200}, event_callback=on_event)
            await session.connect()
            await asyncio.wait_for(connected.wait(), 30)
            try:
                program = "".join(f"G1 X{i} F1000\n" for i in range(lines))
                await asyncio.wait_for(
                    session.run(program, {i: i for i in range(lines)}, None, on_progress), 90)
            finally:
                await session.disconnect()

        asyncio.run(main())
        assert told == ["all"]
    finally:
        device.stdin.close()
        device.wait(timeout=30)
