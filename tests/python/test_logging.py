"""quillrace.init_logging: argument checks, filter warnings, the environment override, files."""
import os
import subprocess
import sys

import pytest

import quillrace

ENV_VAR = "QUILLRACE_LOG"


def run_python(code, env_value=None):
    env = {k: v for k, v in os.environ.items() if k != ENV_VAR}
    if env_value is not None:
        env[ENV_VAR] = env_value
    out = subprocess.run(
        [sys.executable, "-c", "import quillrace\n" + code],
        capture_output=True, text=True, timeout=30, env=env,
    )
    assert out.returncode == 0, out.stderr
    return out.stderr


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"filter": 1}, "argument 'filter': 'int' object is not an instance of 'str'"),
        ({"path": b"x.log"}, "argument 'path': 'bytes' object is not an instance of 'str'"),
    ],
)
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError) as err:
        quillrace.init_logging(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "spec, stderr",
    [
        ("info,quillrace::grbl=debug/^ok", ""),
        (
            "a=b=c,debug,=info,quillrace=loud",
            "warning: invalid logging spec 'a=b=c', ignoring it\n"
            "warning: invalid logging spec '=info', ignoring it\n"
            "warning: invalid logging spec 'quillrace=loud', ignoring it\n",
        ),
        ("debug/a/b", "warning: invalid logging spec 'debug/a/b' (too many '/'s), ignoring it\n"),
    ],
)
def test_invalid_filter_pieces_warn_on_stderr(spec, stderr):
    assert run_python(f"quillrace.init_logging({spec!r})") == stderr


def test_bad_message_expression_reports_the_compiler_error():
    err = run_python("quillrace.init_logging('debug/(unclosed')")
    assert err.startswith("warning: invalid message filter '(unclosed': missing )")
    assert err.endswith(", ignoring it\n")


def test_environment_filter_wins_over_the_argument():
    # The warnings show which filter string was compiled.
    err = run_python("quillrace.init_logging(filter='from_arg=bad')", env_value="from_env=bad")
    assert err == "warning: invalid logging spec 'from_env=bad', ignoring it\n"
    err = run_python("quillrace.init_logging(filter='from_arg=bad')")
    assert err == "warning: invalid logging spec 'from_arg=bad', ignoring it\n"


def test_files_are_created_and_appended_never_truncated(tmp_path):
    first, second = tmp_path / "first.log", tmp_path / "second.log"
    first.write_text("earlier run\n")
    err = run_python(
        f"quillrace.init_logging(path={str(first)!r})\n"
        f"quillrace.init_logging(filter='trace', path={str(second)!r})\n"
        f"quillrace.init_logging(path={str(first)!r})\n"
    )
    assert err == ""
    assert first.read_text() == "earlier run\n"
    assert second.exists()


def test_unusable_path_is_not_an_error(tmp_path):
    assert run_python(
        f"print(quillrace.init_logging(path={str(tmp_path / 'no' / 'such.log')!r}))\n"
        "print(quillrace.init_logging(path='bad\\0name'))\n"
    ) == ""
