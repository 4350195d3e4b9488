"""The shared background runtime: nothing runs before first use, and the exit hook is safe to run
when nothing was started and to run twice."""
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
