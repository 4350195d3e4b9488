"""Programs read from disk as the job goes: `run()` given a path or an iterable of lines sends
the same bytes as for the text, reports each line as its own operation, quotes the file's own
lines, and refuses what it cannot send before writing anything."""

import asyncio
import errno
import os

import pytest

import quillrace

from session_helpers import Rig, run, until
from test_session_jobs import QUICK_STALLS, fails, finish, random_program, settle, writes

grbl = quillrace.grbl


def job_wire(rig, since):
    """The job's lines as the session wrote them from write number `since` on."""
    return b"".join(writes(rig)[since:]).replace(b"?", b"")


def as_path(tmp_path, text):
    path = tmp_path / "program.nc"
    path.write_bytes(text.encode())
    return path


# How `run()` is given the program: its text, the file holding it, or its lines.
FORMS = {
    "path": as_path,
    "lines": lambda tmp_path, text: iter(text.splitlines(keepends=True)),
    "bare lines": lambda tmp_path, text: [line.rstrip("\r\n")
                                          for line in text.splitlines(keepends=True)],
}


@pytest.mark.parametrize("form", ["path", "lines", "bare lines"])
def test_a_program_from_disk_sends_the_bytes_of_its_text_and_reports_every_line(tmp_path, form):
    text, _ = random_program(400)
    total = len(text.splitlines())

    async def wire_of(program, progress=None):
        async with Rig() as rig:
            await rig.connected()
            since = len(writes(rig))
            await finish(rig, rig.session.run(program, progress_callback=progress,
                                              wait_for_idle=True))
            await settle(rig)
            return job_wire(rig, since)

    async def main():
        done = []
        expected = await wire_of(text)
        assert await wire_of(FORMS[form](tmp_path, text), done.append) == expected
        # Every line is an operation of its own, blank and comment lines included.
        await until(lambda: len(done) == total, what="progress of every line")
        assert done == list(range(total))

    run(main())


@pytest.mark.parametrize("form", ["path", "lines"])
def test_compact_from_disk_sends_the_compact_bytes_and_quotes_the_file(tmp_path, form):
    rows = [f"G1 X{x / 10:.6f} Y{y / 10:.6f} S{(x * y) % 7 * 100:.3f} F6000"
            for y in range(12) for x in (range(30) if y % 2 == 0 else range(29, -1, -1))]
    text = "G21 G90 G94\nM4 S0\n(raster)\n" + "\n".join(rows) + "\n\nM5\n"
    total = len(text.splitlines())

    async def wire_of(program, progress=None):
        async with Rig() as rig:
            await rig.connected()
            since = len(writes(rig))
            await finish(rig, rig.session.run(program, progress_callback=progress, compact=True))
            await settle(rig)
            return job_wire(rig, since)

    async def fails_at_row(program):
        async with Rig(QUICK_STALLS) as rig:
            await rig.connected()
            rig.device.inject("error", "Y0.100000S100", code=20)  # line 34, compact
            return await fails(rig, rig.session.run(program, compact=True))

    async def main():
        expected = await wire_of(text)
        assert len(expected) < len(text) * 0.7
        done = []
        assert await wire_of(FORMS[form](tmp_path, text), done.append) == expected
        await until(lambda: len(done) == total, what="progress of every line")
        assert done == list(range(total))
        failed = await fails_at_row(FORMS[form](tmp_path, text))
        assert (failed.line_number, failed.line) == (34, rows[30])

    run(main())


def test_a_str_naming_a_file_is_program_text(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "G0 X1").write_text("G0 X9\n")

    async def main():
        async with Rig() as rig:
            await rig.connected()
            start = len(rig.device.lines)
            await finish(rig, rig.session.run("G0 X1"))
            assert rig.device.lines[start:] == ["G0 X1"]

    run(main())


def test_a_failing_line_is_quoted_from_the_file_and_the_comment_after_an_ok_is_done(tmp_path):
    path = as_path(tmp_path, "G1 X1 F100 (first)\r\n(a comment)\n\nG1 X2 (second)\n(end)\n")

    async def main():
        async with Rig(QUICK_STALLS) as rig:
            await rig.connected()
            rig.device.inject("error", "G1 X2", code=20)
            done = []
            failed = await fails(rig, rig.session.run(path, progress_callback=done.append))
            assert (failed.line_number, failed.line) == (4, "G1 X2 (second)")
            # The comment and blank lines after the first line are done once it is.
            assert failed.acknowledged == 3
            await until(lambda: done == [0, 1, 2], what="progress through the blank line")

    run(main())


def test_cancel_mid_job_and_giving_up_a_file_job_before_it_streams(tmp_path):
    path = as_path(tmp_path, "".join(f"G1 X{i % 100}\n(row {i})\n" for i in range(20000)))

    async def main():
        async with Rig(QUICK_STALLS, service_time=0.002) as rig:
            await rig.connected()
            # Given up at once (during the first pass, or before the job starts): nothing of it
            # is written.
            start = len(rig.device.lines)
            job = asyncio.ensure_future(rig.session.run(path))
            await asyncio.sleep(0)
            job.cancel()
            with pytest.raises(asyncio.CancelledError):
                await job
            await until(lambda: not rig.session.job_running, what="no job")
            await settle(rig)
            assert not any(line.startswith("G1") for line in rig.device.lines[start:])

            done = []
            job = rig.session.run(path, progress_callback=done.append)
            await until(lambda: len(done) > 20, what="progress")
            assert await rig.session.cancel() == ()
            cancelled = await fails(rig, job, grbl.JobCancelled)
            assert 20 < cancelled.acknowledged < 40000
            # Lines answered once the cancel has begun are counted, but no longer reported.
            assert done == list(range(len(done))) and len(done) <= cancelled.acknowledged

    run(main())


@pytest.mark.parametrize("program, kwargs, error, message", [
    ("path", {"op_line_map": {0: 0}}, ValueError, "op_line_map and op_estimates must be None"),
    ("lines", {"op_estimates": [1.0]}, ValueError, "op_line_map and op_estimates must be None"),
    (["G0 X1", b"G0 X2"], {}, TypeError, "line 2 is a 'bytes', not a str"),
    (["G0 X1\n", "G0 X2\nG0 X3"], {}, ValueError, "line 2 holds a line feed"),
    (5, {}, TypeError, "expected a str, an os.PathLike or an iterable of str"),
    ("missing", {}, FileNotFoundError, "missing.nc"),
    ("directory", {}, IsADirectoryError, "program.nc"),
    # A line that cannot be sent is found by the first pass, before any line is written.
    ("unsendable", {}, ValueError, "line 3"),
])
def test_refusals(tmp_path, program, kwargs, error, message):
    text = "G0 X1\n(ok)\nG0 X2 !\n"
    if program == "path":
        program = as_path(tmp_path, text)
    elif program == "lines":
        program = text.splitlines()
    elif program == "missing":
        program = tmp_path / "missing.nc"
    elif program == "directory":
        program = tmp_path / "program.nc"
        program.mkdir()
    elif program == "unsendable":
        program = as_path(tmp_path, text)

    async def main():
        async with Rig() as rig:
            await rig.connected()
            start = len(rig.device.lines)
            with pytest.raises(error, match=message) as raised:
                await rig.session.run(program, **kwargs)
            if isinstance(raised.value, OSError):
                assert raised.value.filename == program
            await settle(rig)
            assert rig.device.lines[start:] == []

    run(main())
