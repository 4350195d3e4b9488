"""Machine control through the Python API, against the emulated controller: overrides reach
their targets, the report-fed properties follow the controller, jog cancel, safety door, unlock,
reset, and check mode with planted errors."""

import inspect
import random

import pytest

import quillrace

DeviceStatus = quillrace.grbl.types.DeviceStatus

from grbl_emulator import stiff
from session_helpers import Rig, run, until

# Overrides go out a step at a time, each confirmed by a report: room for long paths on a busy
# machine.
FAST_REPORTS = {"status_poll_interval": 0.01, "command_timeout": 10.0}


OVERRIDES = ("feed_override", "rapid_override", "spindle_override")


def overrides(device):
    return tuple(getattr(device, name) for name in OVERRIDES)


def put_override(device, name, value):
    """Changes an override behind the session's back (a pendant, another host); the
    controller's next report carries it."""
    with device._lock:
        setattr(device, name, value)
        device._ovr_counter = 0
        return overrides(device)


async def reported(r, value, what):
    """Lets the controller's value reach the session through a status report."""
    await until(lambda: r.session.overrides == value, what=what)


@pytest.mark.parametrize("family, index, setter", [
    ("feed_override", 0, "set_feed_override"),
    ("spindle_override", 2, "set_spindle_override"),
])
def test_stepped_override_reaches_every_target_from_every_start(family, index, setter):
    async def body():
        async with Rig(FAST_REPORTS) as r:
            await r.connected()
            rng = random.Random(index)
            targets = list(range(10, 201))
            rng.shuffle(targets)
            for start, target in zip(range(10, 201), targets):
                # The session learns `start` from a report, then steps from there.
                want = put_override(r.device, family, start)
                await reported(r, want, f"{family} {start} reported")
                await getattr(r.session, setter)(target)
                await until(lambda: getattr(r.device, family) == target,
                            what=f"{family} {start} -> {target}")
            # Many calls in a row, without waiting for reports in between.
            for target in (200, 10, 155, 100, 99):
                await getattr(r.session, setter)(target)
            await until(lambda: getattr(r.device, family) == 99, what="last of a fast series")
            await until(lambda: r.session.overrides[index] == 99, what="reported")
            assert r.device.overflows == 0
    run(body(), timeout=90)


def test_rapid_override_reaches_each_setting_from_each_other():
    async def body():
        async with Rig(FAST_REPORTS) as r:
            await r.connected()
            for start in (25, 50, 100):
                for target in (25, 50, 100):
                    want = put_override(r.device, "rapid_override", start)
                    await reported(r, want, f"rapid {start} reported")
                    await r.session.set_rapid_override(target)
                    await until(lambda: r.device.rapid_override == target,
                                what=f"rapid {start} -> {target}")
    run(body())


@pytest.mark.parametrize("setter, value, error", [
    ("set_feed_override", 9, ValueError),
    ("set_feed_override", 201, ValueError),
    ("set_feed_override", 0, ValueError),
    ("set_spindle_override", 5, ValueError),
    ("set_spindle_override", 250, ValueError),
    ("set_rapid_override", 75, ValueError),
    ("set_rapid_override", 10, ValueError),
    ("set_rapid_override", 200, ValueError),
    ("set_feed_override", 120.0, TypeError),
    ("set_spindle_override", "100", TypeError),
])
def test_unreachable_overrides_are_refused_before_anything_is_sent(setter, value, error):
    async def body():
        async with Rig() as r:
            await r.connected()
            before = len(r.device.realtime)
            with pytest.raises(error):
                getattr(r.session, setter)(value)
            assert [b for b in r.device.realtime[before:] if b >= 0x80] == []
            assert overrides(r.device) == (100, 100, 100)
    run(body())


def test_properties_follow_the_reports():
    async def body():
        async with Rig(FAST_REPORTS, mist_coolant=True) as r:
            s = r.session
            assert (s.overrides, s.input_pins, s.accessories) == (None, None, None)
            await r.connected()
            # (The connection's reset sets the overrides; the pins come with the next report.)
            await until(lambda: s.overrides == (100, 100, 100) and s.input_pins is not None,
                        what="first override report")
            assert (s.input_pins, s.accessories) == ("", "")

            with r.device._lock:
                r.device.pins = "XD"
            await s.execute_command("M3 S500")
            await s.execute_command("M8")
            await until(lambda: r.device.modal["coolant"] == "M8", what="flood on")
            await s.set_feed_override(130)
            await until(lambda: s.accessories == "SF" and s.input_pins == "XD",
                        what="pins and accessories")
            assert s.overrides == (130, 100, 100)

            await s.toggle_flood_coolant()
            await until(lambda: s.accessories == "S", what="flood off")
            await s.toggle_mist_coolant()
            await until(lambda: s.accessories == "SM", what="mist on")
            with r.device._lock:
                r.device.pins = ""
            await until(lambda: s.input_pins == "", what="pins released")

            # A reset puts the controller back at 100 % with everything off.
            await s.reset()
            assert s.overrides == (100, 100, 100)
            assert s.accessories == ""
    run(body())


def test_spindle_stop_only_during_a_hold():
    async def body():
        async with Rig() as r:
            await r.connected()
            await r.session.execute_command("M3 S800")
            await until(lambda: r.device.modal["spindle"] == "M3", what="spindle on")
            with pytest.raises(RuntimeError, match="only during a feed hold"):
                await r.session.toggle_spindle_stop()
            await r.session.set_hold(True)
            await r.session.toggle_spindle_stop()
            await until(lambda: r.session.accessories == "", what="spindle stopped")
            await r.session.toggle_spindle_stop()
            await until(lambda: r.session.accessories == "S", what="spindle running")
    run(body())


def test_jog_cancel_stops_a_jog_and_the_next_jog_works():
    async def body():
        async with Rig(speedup=1.0) as r:
            await r.connected()
            with pytest.raises(RuntimeError, match="no jog to cancel"):
                await r.session.cancel_jog()

            # Each jog takes three seconds; the session queues the second and third.
            jogs = [r.session.jog(100, [("X", 5.0)]) for _ in range(3)]
            await until(lambda: r.device.state == "Jog", what="jogging")
            await r.session.cancel_jog()
            sent_before_cancel = sum(line.startswith("$J=") for line in r.device.lines)
            for j in jogs:
                await j
            await until(lambda: r.device.state == "Idle", what="jog stopped")
            stopped_at = r.device.mpos[0]
            assert 0.0 < stopped_at < 5.0
            # The jog commands still queued were dropped, not sent after the cancel (a command
            # queued later goes out first).
            assert await r.session.execute_command("G4 P0") == ["ok"]
            assert sum(line.startswith("$J=") for line in r.device.lines) == sent_before_cancel

            await r.session.jog(1000, [("X", 2.5)])
            await until(lambda: r.device.state == "Idle" and r.device.mpos[0] > stopped_at,
                        what="the next jog")
            assert r.device.mpos[0] == pytest.approx(stopped_at + 2.5)
            assert r.device.overflows == 0
    run(body())


def test_safety_door_and_resume():
    async def body():
        async with Rig() as r:
            await r.connected()
            await r.session.safety_door()
            await until(lambda: r.session.state.status == DeviceStatus.DOOR, what="door shown")
            await r.session.set_hold(False)
            await until(lambda: r.device.state == "Idle", what="resumed")
    run(body())


def test_unlock_leaves_the_alarm_and_clears_the_error():
    async def body():
        async with Rig(speedup=1.0) as r:
            await r.connected()
            # A reset during motion leaves the controller locked in alarm.
            await r.session.execute_command("G1 X10 F100")
            await until(lambda: r.device.state == "Run", what="moving")
            await r.session.reset()
            await until(lambda: r.session.state.status == DeviceStatus.ALARM, what="alarm shown")
            assert r.session.state.error.code == 3
            await r.session.unlock()
            assert r.device.state == "Idle"
            assert r.session.state.error is None
    run(body())


def test_reset_is_not_a_cancel():
    async def body():
        async with Rig() as r:
            await r.connected()
            lines = len(r.device.lines)
            resets = r.device.realtime.count(0x18)  # the connection's own
            await r.session.reset()
            assert r.device.realtime.count(0x18) == resets + 1
            # No safety commands and no job end; the session goes on as before.
            assert r.device.lines[lines:] == []
            assert "job_finished" not in [n for n, _ in r.events.events]
            assert await r.session.execute_command("G0 X1") == ["ok"]
            assert r.session.pending_commands == []
    run(body())


PROGRAM = """G21 G90
(a comment line)
G1 X10 F500
G1 X
G0 Y5 ; second planted error below

G1 Z-1 F200 X1 Y
M5
"""
FIXED = PROGRAM.replace("G1 X\n", "G1 X1\n").replace(" X1 Y\n", " X1 Y1\n")


def test_check_returns_exactly_the_rejected_lines_and_a_job_streams_after():
    async def body():
        async with Rig() as r:
            await r.connected()
            # One more, planted by the controller for a line it parses without complaint.
            r.device.inject("error", "M5", code=20)
            rejected = await r.session.check(PROGRAM)
            assert [(n, line, e.code) for n, line, e in rejected] == [
                (4, "G1 X", 2), (7, "G1 Z-1 F200 X1 Y", 2), (8, "M5", 20)]
            assert rejected[2][2].title == "Unsupported Command"
            assert not r.device.check_mode
            assert r.device.mpos == [0.0, 0.0, 0.0]  # nothing moved
            s = r.session
            assert s.state.status == DeviceStatus.IDLE and s.state.error is None
            assert s.pending_commands == []
            assert ("CONNECTED", None) == r.events.statuses()[-1]

            await s.run(FIXED)
            await until(lambda: r.device.mpos == [1.0, 1.0, -1.0], what="the job ran")
            assert s.state.error is None
            assert r.device.overflows == 0
    run(body())


def test_check_refusals():
    async def body():
        async with Rig() as r:
            await r.connected()
            with pytest.raises(ValueError, match=r"^line 2 holds the byte '!' \(0x21\), the feed-hold"):
                await r.session.check("G0 X1\nG0 X2 !\n")
            assert "$C" not in r.device.lines
            # The controller refuses check mode outside Idle; the session says so.
            with r.device._lock:
                r.device.state = "Alarm"
            with pytest.raises(RuntimeError, match="error:8"):
                await r.session.check("G0 X1\n")
    run(body())


def test_signatures():
    cls = quillrace.grbl.GrblSession
    expected = {
        "set_feed_override": "(self, /, percent)",
        "set_rapid_override": "(self, /, percent)",
        "set_spindle_override": "(self, /, percent)",
        "toggle_spindle_stop": "(self, /)",
        "toggle_flood_coolant": "(self, /)",
        "toggle_mist_coolant": "(self, /)",
        "cancel_jog": "(self, /)",
        "safety_door": "(self, /)",
        "unlock": "(self, /)",
        "reset": "(self, /)",
        "check": "(self, /, gcode)",
    }
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(cls, name))) == sig, name
    for prop in ("overrides", "input_pins", "accessories"):
        with pytest.raises(AttributeError):
            setattr(cls.with_transport(quillrace.grbl.MockTransport()), prop, None)


# ---- overrides and resumes that GRBL acts on -----------------------------------------------------


@pytest.mark.parametrize("family, index, setter, start, target, latency", [
    ("feed_override", 0, "set_feed_override", 100, 200, 0.0),
    ("feed_override", 0, "set_feed_override", 120, 10, 0.0),
    ("spindle_override", 2, "set_spindle_override", 195, 199, 0.0),
    # The controller's handler is slow: steps and queries written close together share a pass,
    # and the background polls' queries merge with the override's own.
    ("feed_override", 0, "set_feed_override", 100, 155, 0.03),
])
def test_an_override_has_landed_when_the_call_returns(family, index, setter, start, target,
                                                      latency):
    async def body():
        async with Rig(dict(FAST_REPORTS, command_timeout=20.0), realtime_latency=latency) as r:
            await r.connected()
            await reported(r, put_override(r.device, family, start), f"{family} {start}")
            await getattr(r.session, setter)(target)
            assert getattr(r.device, family) == target
            assert r.session.overrides[index] == target
    run(body())


def test_an_override_not_confirmed_in_time_fails_naming_the_value_reported():
    async def body():
        async with Rig(dict(FAST_REPORTS, command_timeout=1.0)) as r:
            await r.connected()
            await reported(r, (100, 100, 100), "first override report")
            r.device.answer_status = False
            with pytest.raises(RuntimeError, match=r"^The feed override did not reach 150 % "
                               r"within 1(\.0)? s \(last reported: 100 %\)\.$"):
                await r.session.set_feed_override(150)
    run(body())


MOVES = "G1 X20 F1200\nG1 X0\nG1 X20\nG1 X0\n"  # four seconds of motion at speedup 1 (stiff)


async def moving(r):
    await until(lambda: r.device.state == "Run", what="moving")


async def resumed(r):
    """The controller has left the hold by itself (no further help from the host)."""
    assert r.device.state in ("Run", "Idle"), r.device.state
    await until(lambda: r.device.state == "Idle", timeout=10, what="the job's motion ended")


def test_resume_waits_for_a_door_that_is_still_decelerating():
    async def body():
        async with Rig({"command_timeout": 5.0}, speedup=1.0, settings=stiff(2000),
                       hold_time=0.3) as r:
            await r.connected()
            job = r.session.run(MOVES)
            await moving(r)
            await r.session.safety_door()
            await until(lambda: r.device.state == "Door:2", what="door decelerating")
            await r.session.set_hold(False)
            await resumed(r)
            await job
    run(body())


@pytest.mark.parametrize("background_polls", [30, 0.05])
def test_resume_is_not_fooled_by_a_report_made_before_the_hold_was_handled(background_polls):
    async def body():
        # Bytes written within 0.2 s share a pass of the handler, which reports before it acts
        # and answers all the queries of the pass with one report (frequent background polls
        # make that the rule).
        async with Rig({"command_timeout": 5.0, "status_poll_interval": background_polls},
                       speedup=1.0, settings=stiff(2000),
                       hold_time=0.1, realtime_latency=0.2) as r:
            await r.connected()
            job = r.session.run(MOVES)
            await moving(r)
            await r.session.set_hold(True)
            await r.session.set_hold(False)
            await resumed(r)
            await job
            # The first cycle start came only after a report from a later pass showed Hold:0.
            assert r.device.realtime.count(ord("~")) == 1
    run(body())


def test_resume_after_a_door_waits_for_it_to_close_and_shows_the_door_meanwhile():
    async def body():
        async with Rig({"command_timeout": 0.5}, speedup=1.0, settings=stiff(2000), hold_time=0.1,
                       spindle_delay=0.3) as r:
            await r.connected()
            await r.session.execute_command("M3 S1000")
            job = r.session.run(MOVES)
            await moving(r)
            r.device.door_open = True
            await until(lambda: r.device.state == "Door:1", what="stopped, door open")
            with pytest.raises(RuntimeError,
                               match=r"^Cannot resume: the safety door is still open "
                                     r"\(GRBL reports Door:1\)\.$"):
                await r.session.set_hold(False)
            assert r.device.state == "Door:1"
            assert r.session.state.status == DeviceStatus.DOOR
            r.device.door_open = False
            # Door:3 (the spindle spins up) is the controller resuming: the call returns.
            await r.session.set_hold(False)
            assert r.device.state in ("Door:3", "Run")
            await until(lambda: r.device.state == "Run", what="spindle restored, moving")
            await resumed(r)
            await job
    run(body())


# ---- check mode as the session's own state, and check() and reset() owning the link ----------

SLOW_CHECK = "".join(f"G1 X{i % 5} F500\n" for i in range(60))


async def checking(r):
    """Starts check(SLOW_CHECK) and returns its future once the controller is in check mode and
    parsing the program."""
    check = r.session.check(SLOW_CHECK)
    await until(lambda: r.device.check_mode and "G1 X3 F500" in r.device.lines,
                what="check mode under way")
    return check


@pytest.mark.parametrize("program", ["G0 X1\n$C\nG0 X2\n", "G0 X1\n $c \n"])
def test_a_program_holding_check_mode_toggles_is_refused(program):
    async def body():
        async with Rig() as r:
            await r.connected()
            lines = len(r.device.lines)
            with pytest.raises(ValueError, match=r"line 2 is \"\$C\""):
                await r.session.check(program)
            with pytest.raises(ValueError, match=r"line 2 is \"\$C\""):
                await r.session.run(program)
            assert r.device.lines[lines:] == []
    run(body())


def test_cancel_during_check_leaves_check_mode_off_and_the_next_job_moves():
    # The cancel's reset ends check mode; a "$C" sent after it would turn it on again, and the
    # next job would only be parsed.
    async def body():
        async with Rig(service_time=0.01) as r:
            await r.connected()
            check = await checking(r)
            await r.session.cancel()
            with pytest.raises(RuntimeError, match="reset"):
                await check
            assert not r.device.check_mode
            assert r.device.lines.count("$C") == 1
            await r.session.run("G0 X7\n")
            await until(lambda: r.device.mpos[0] == 7.0, what="the job moved")
    run(body())


def test_disconnect_during_check_ends_check_mode():
    async def body():
        async with Rig(service_time=0.01) as r:
            await r.connected()
            check = await checking(r)
            await r.session.disconnect()
            with pytest.raises(RuntimeError, match="reset"):
                await check
            assert not r.device.check_mode
            assert r.device.lines.count("$C") == 1
    run(body())


def test_a_check_interrupted_by_a_link_loss_fails_with_the_loss():
    async def body():
        # The link drops as a check line arrives: it is never answered. The check fails with
        # the loss, not with a bare time-out.
        async with Rig({"command_timeout": 5.0}, service_time=0.01) as r:
            await r.connected()
            r.device.inject("drop", "G1 X3 F500")
            r.device.inject("swallow", "G1 X3 F500")  # no late answer pushed after the drop
            with pytest.raises(ConnectionError, match="lost before the command was answered"):
                await r.session.check(SLOW_CHECK)
    run(body())


def test_jobs_and_commands_issued_during_check_wait_for_it_and_really_run():
    async def body():
        async with Rig(service_time=0.005) as r:
            await r.connected()
            check = await checking(r)
            command = r.session.execute_interactive_command("G0 Y3")
            job = r.session.run("G0 X9\n")
            assert await check == []
            await command
            await job
            # Neither was parsed in check mode: both moved the machine, after the check.
            await until(lambda: r.device.mpos[:2] == [9.0, 3.0], what="both moved")
            after = r.device.lines[r.device.lines.index("$C", len(r.device.lines) - 10):]
            assert after[0] == "$C" and {"G0 Y3", "G0 X9"} <= set(after)
    run(body())


def test_nothing_but_status_polls_is_written_between_a_reset_and_its_banner():
    async def body():
        async with Rig(FAST_REPORTS, reset_time=0.3) as r:
            await r.connected()
            resets = r.device.realtime.count(0x18)
            reset = r.session.reset()
            await until(lambda: r.device.realtime.count(0x18) == resets + 1, what="the reset byte")
            command = r.session.execute_command("G0 X4")
            await reset
            assert await command == ["ok"]
            # The command waited for the banner: none of its bytes was lost in the reset.
            assert r.device.auditor.resets[-1].discarded.replace(b"?", b"") == b""
            assert r.device.auditor.lines_after_reset() == ["G0 X4"]
    run(body())


@pytest.mark.parametrize("message_delay, window", [(0.2, 0.0), (0.0, 0.3)])
def test_a_soft_limit_alarm_is_reset_once_grbl_waits_for_the_reset(message_delay, window):
    async def body():
        # GRBL reports the critical alarm, then "[MSG:Reset to continue]", and drops a reset
        # that comes before the message, or (built as a host program) a little after it.
        settings = {**stiff(), 20: "1", 22: "1"}
        async with Rig({"command_timeout": 2.0}, settings=settings,
                       critical_message_delay=message_delay, critical_reset_window=window) as r:
            await r.connected()
            await r.session.unlock()
            await until(lambda: r.session.state.status == DeviceStatus.IDLE, what="Idle")
            resets = len(r.device.auditor.resets)
            with pytest.raises(quillrace.grbl.JobFailed, match="alarm 2: Soft Limit"):
                await r.session.run("G0 X10")
            assert r.session.state.error.code == 2
            await until(lambda: len(r.device.auditor.resets) > resets,
                        what="the reset after the alarm")
            assert r.device.dropped_resets == (1 if window else 0)
            await r.session.unlock()
            await until(lambda: r.device.state == "Idle", what="unlocked")
    run(body())


def test_a_job_right_after_an_unlock_runs():
    async def body():
        # No background polls: only the unlock itself can learn that the alarm is over.
        async with Rig({"status_poll_interval": 30}, settings={**stiff(), 22: "1"}) as r:
            await r.connected()
            assert r.session.state.status == DeviceStatus.ALARM
            await r.session.unlock()
            assert r.session.state.status == DeviceStatus.IDLE
            await r.session.run("G0 X-1")
            assert r.device.mpos[0] == -1.0
    run(body())


def test_a_command_queued_during_a_long_check_waits_for_it():
    async def body():
        # The check lasts about twice command_timeout: a queued command's time starts once it
        # has the link.
        async with Rig({"command_timeout": 1.0}, service_time=0.035) as r:
            await r.connected()
            check = await checking(r)
            command = r.session.execute_command("G0 Y3")
            assert await check == []
            assert await command == ["ok"]
            assert r.device.mpos[1] == 3.0
    run(body())
