"""A session on grblHAL: its simulator when `GRBLHAL_SIM` names the executable, and always the
virtual controller's grblhal profile. Both sit behind a relay that audits the bytes in flight.

- The handshake names the firmware (log and `firmware`), takes the buffer size from `$I`'s
  option report (which has more fields than GRBL's) without the warning that it reported none,
  and streams at what an empty buffer holds.
- A long job (`HAL_JOB_LINES`, 20,000 lines by default) never puts more bytes in flight than the
  firmware's buffer holds, fills it to near that, and gets no error. On the simulator it needs a
  build whose simulated interrupts exclude the firmware's main loop: races between the
  simulator's two threads otherwise stop or crash it in the middle of long jobs
  (docs/grblhal.md).
- Progress counts the lines the machine has run: with the whole job in grblHAL's 100-block
  planner, no status report finds the count a second of motion ahead of the reported position.
"""

import asyncio
import os
import re

import pytest

import quillrace
from hal_support import FAST_SETTINGS, SIM_ENV, Target, job
from tracking_helpers import StateFeed, lead_and_lag, run_tracked, zigzag
from quillrace_tools.virtual import (FULL_STATUS_REPORT, HAL_BANNER, HAL_INFO_LINES,
                                     HAL_VERSION_LINE, VirtualGrbl)

GrblSession = quillrace.grbl.GrblSession
parse_state = quillrace.grbl.parser.parse_state

JOB_LINES = int(os.environ.get("HAL_JOB_LINES", "20000"))
CONFIG = {
    "baudrate": 115200,
    "handshake_timeout": 10.0,
    "handshake_poll_interval": 0.5,
    "status_poll_interval": 0.5,
    "command_timeout": 30.0,
    # A simulator on a loaded machine may take seconds to answer a status query.
    "poll_response_attempts": 50,
}

TARGETS = [
    "virtual",
    pytest.param("firmware", marks=pytest.mark.skipif(
        not os.environ.get(SIM_ENV),
        reason=f"{SIM_ENV} does not name grblHAL's simulator executable")),
]


@pytest.fixture(params=TARGETS)
def target(request, tmp_path):
    t = Target(request.param, str(tmp_path))
    yield t
    t.close()


@pytest.fixture
def session_log(tmp_path):
    path = tmp_path / "session.log"
    quillrace.init_logging("quillrace::grbl=info", str(path))
    yield lambda: path.read_text() if path.exists() else ""
    quillrace.init_logging("off")


def warnings(log, target):
    """The log's warnings and errors, but for the one each error the controller said unasked
    calls for (grblHAL greets with error:7 while its settings file is new)."""
    said = [re.escape(f"GRBL reported {e} ") for e in target.audit.unasked]
    return [line for line in log.splitlines() if re.search(r"\b(WARN|ERROR)\b", line)
            and not any(re.search(s, line) for s in said)]


async def until(cond, timeout, what):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not cond():
        assert loop.time() < deadline, f"timed out waiting for {what}"
        await asyncio.sleep(0.01)


async def connected_session(target):
    statuses = []
    session = GrblSession(dict(CONFIG, port=target.path),
                          event_callback=lambda name, payload: statuses.append(payload)
                          if name == "connection_status_changed" else None)
    await session.connect()
    await until(lambda: ("CONNECTED", None) in statuses, 60, "CONNECTED")
    return session


def test_handshake_names_grblhal_and_takes_its_buffer_from_build_info(target, session_log):
    async def main():
        session = await connected_session(target)
        name, version = session.firmware
        assert name == "grblHAL" and version.startswith("1.1f.")
        # What an empty buffer reports free (1023 of the 1024 bytes `$I` states) is what fits,
        # from the first status report with nothing of ours in the buffer (a report that crossed
        # the build-info query on the wire does not count).
        await until(lambda: session.rx_buffer_size == 1023, 10, "the streaming size 1023")
        assert target.audit.rx_free_max == 1023
        # The known fields of grblHAL's reports are read beside its own (`A:` empty, `TLR:`).
        await until(lambda: session.overrides == (100, 100, 100), 10, "the overrides")
        assert session.accessories == ""
        assert session.state.buffer_available == 100
        await session.disconnect()
        return version

    version = asyncio.run(asyncio.wait_for(main(), 120))
    log = session_log()
    assert "Caching RX buffer size: 1024 bytes" in log
    assert f"Connected to grblHAL version {version}" in log
    assert warnings(log, target) == []


@pytest.mark.timeout(3600)
def test_long_job_never_overfills_the_receive_buffer(target, session_log):
    program = job(JOB_LINES)

    async def main():
        session = await connected_session(target)
        for setting in FAST_SETTINGS:
            assert await session.execute_command(setting) == ["ok"]
        try:
            assert await session.run(program) == ()
        except quillrace.grbl.JobFailed as e:
            # A simulator whose interrupts race its main loop stops or crashes in the middle of
            # long jobs (docs/grblhal.md, "The simulator that stops in the middle of long jobs").
            pytest.fail(f"{e}; the relay saw {target.describe()}")
        assert session.buffer_count == 0, target.describe()
        await session.disconnect()

    asyncio.run(asyncio.wait_for(main(), 3500))
    audit = target.audit
    room = audit.rx_free_max
    longest = max(len(line) + 1 for line in program.splitlines())
    assert room == 1023
    assert audit.errors == []
    assert audit.answers >= JOB_LINES
    assert audit.peak <= room, f"{audit.peak} bytes in flight, the buffer holds {room}"
    assert audit.peak > room - longest, f"streamed with at most {audit.peak} bytes in flight"
    assert target.overflows() == 0
    assert warnings(session_log(), target) == []


PROGRESS_LINES = 60
PROGRESS_SPEEDUP = 4  # the job's minute of motion in a quarter of one


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kind", TARGETS)
def test_progress_counts_the_lines_the_machine_has_run(kind, tmp_path):
    """Every line is acknowledged within a second; the machine runs them for a minute of
    motion. The count the tracker gives at each status report is checked against the X the
    same report shows (the zigzag's X tells how many lines have run)."""
    target = Target(kind, str(tmp_path), speedup=PROGRESS_SPEEDUP)
    program = zigzag(PROGRESS_LINES)
    feed = StateFeed()

    async def main():
        session = GrblSession(dict(CONFIG, port=target.path, poll_status_while_running=True,
                                   status_poll_interval=0.1), event_callback=feed)
        await session.connect()
        await session.wait_connected(60)
        try:
            await until(lambda: session.state.buffer_available == 100, 10, "Bf:100")
            tracker, rows = await run_tracked(session, feed, program, speedup=PROGRESS_SPEEDUP)
            await until(lambda: tracker.executed == PROGRESS_LINES, 10, "every line run")
            return tracker, rows
        finally:
            await session.disconnect()

    try:
        tracker, rows = asyncio.run(asyncio.wait_for(main(), 240))
    finally:
        target.close()
    moving = [r for r in rows if r[0] == "RUN"]
    assert any(acked == PROGRESS_LINES and run < PROGRESS_LINES // 2
               for _, acked, run, _ in moving), rows
    lead, lag = lead_and_lag(tracker, rows)
    assert lead <= 1.0, f"the count ran {lead:.2f} s of motion ahead of the machine: {rows}"
    # Behind by about the line being run at most (0.9 s of motion each here).
    assert lag <= 2.0, f"the count fell {lag:.2f} s of motion behind the machine: {rows}"
    assert target.audit.errors == []


def test_virtual_profile_answers_as_the_simulator_does():
    device = VirtualGrbl(profile="grblhal", speedup=None, baudrate=None, power_up_banner=False)

    def lines(data):
        return data.decode().split("\r\n")[:-1]

    assert lines(device.feed(b"$I\n", now=0.0)) == [
        HAL_VERSION_LINE, "[OPT:VNML+,100,1024,3,0]", *HAL_INFO_LINES, "ok"]
    assert lines(device.feed(b"?", now=0.1)) == [
        "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|WCO:0.000,0.000,0.000>"]
    assert lines(device.feed(b"?", now=0.2)) == [
        "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|Ov:100,100,100|A:|TLR:0>"]
    full = lines(device.feed(bytes([FULL_STATUS_REPORT]), now=0.3))[0]
    assert full == ("<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|WCO:0.000,0.000,0.000|"
                    "WCS:G54|Ov:100,100,100|A:|Sc:|MPG:0|H:0|T:0|P:0|TLR:0|FW:grblHAL>")
    # Every known field of the full report is read; its own fields change nothing.
    state = parse_state(full.replace("0.000,0.000,0.000|WCS", "1.000,2.000,3.000|WCS"))
    assert (state.status.name, state.buffer_available, state.buffer_rx_available,
            state.feed_rate) == ("IDLE", 100, 1023, 0)
    assert state.wco == [1.0, 2.0, 3.0] and state.work_pos == [-1.0, -2.0, -3.0]
    assert lines(device.soft_reset(now=0.4) + device.tick(now=1.0)) == ["", HAL_BANNER]
    with pytest.raises(ValueError, match="unknown profile"):
        VirtualGrbl(profile="grbl_esp")
