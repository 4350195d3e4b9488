"""The module tree: names, docstrings, __all__ lists and the exit hook."""
import inspect
import subprocess
import sys

import quillrace


def test_top_level_module():
    assert quillrace.__doc__ == ""
    assert quillrace.__all__ == ["init_logging", "grbl"]
    assert not hasattr(quillrace, "_shutdown_runtime")
    assert quillrace.grbl.__name__ == "grbl"
    assert quillrace.grbl.types.__name__ == "types"
    assert quillrace.grbl.parser.__name__ == "parser"
    for name in ("grbl", "types", "parser", "quillrace.grbl"):
        assert sys.modules.get(name) is not quillrace.grbl


def test_submodule_docstrings():
    doc = quillrace.grbl.__doc__
    first, rest = doc.split("\n\n", 1)
    assert first and "\n" not in first
    assert rest.startswith("The central type is GrblSession: it owns the connection lifecycle")
    assert rest.endswith("resolved command templates are passed into the session.\n")
    assert quillrace.grbl.types.__doc__.startswith("Value types shared by the GRBL drivers")
    assert quillrace.grbl.parser.__doc__.endswith("All functions are side-effect free.\n")


def test_init_logging_signature():
    sig = inspect.signature(quillrace.init_logging)
    assert str(sig) == "(filter=None, path=None)"
    assert not quillrace.init_logging.__doc__.startswith("init_logging(")


def test_shutdown_hook_registered_with_atexit():
    code = (
        "import atexit\n"
        "seen = []\n"
        "real = atexit.register\n"
        "atexit.register = lambda f, *a, **k: (seen.append(f), real(f, *a, **k))[1]\n"
        "import quillrace\n"
        "f = seen[0]\n"
        "print(f.__name__, f.__text_signature__, f.__doc__.split()[0])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["_shutdown_runtime", "()", "Tear"]


def test_import_starts_no_thread():
    code = "import threading, quillrace; print(threading.active_count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "1"
