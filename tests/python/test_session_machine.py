"""Machine operations through the Python API, against the emulated controller: the exact lines
each operation writes, the values the reading operations resolve to, the events they raise, and
the argument rules of the methods."""

import asyncio
import inspect
import math

import pytest

import quillrace

GrblSession = quillrace.grbl.GrblSession
MockTransport = quillrace.grbl.MockTransport
DeviceStatus = quillrace.grbl.types.DeviceStatus

from grbl_emulator import GrblEmulator
from session_helpers import FAST, Rig, run, until


class Controller(GrblEmulator):
    """The emulator with homing enabled, and a switch that keeps status reports in Jog (the
    plain emulator goes back to Idle as soon as its buffer is empty)."""

    jog_held = False

    def __post_init__(self):
        super().__post_init__()
        self.settings[22] = "1"

    def status_report(self):
        report = super().status_report()
        if self.jog_held:
            report = "<Jog" + report[report.index("|"):]
        return report


def rig(config=None, **emulator):
    return Rig(config, device=Controller(**emulator))


class Sent:
    """What the session writes from now on: command bytes (status polls left out) and the
    lines the controller received."""

    def __init__(self, r):
        self.rig = r
        self.bytes_at = len(self._bytes())
        self.lines_at = len(r.device.lines)

    def _bytes(self):
        return b"".join(w for w in self.rig.written() if w != b"?")

    def bytes(self):
        return self._bytes()[self.bytes_at:]

    def lines(self):
        return self.rig.device.lines[self.lines_at:]


def wire(*lines):
    return b"".join(line.encode() + b"\n" for line in lines)


# (dialect replacing the defaults or None, method, args, lines written)
CHANGING = [
    (None, "home", (), ["$H", "G4 P0.01", "G55", "G54"]),
    (None, "home", (["X", "y"], "G55"), ["$HX", "$Hy", "G4 P0.01", "G54", "G55"]),
    (None, "home", ([],), ["G4 P0.01", "G55", "G54"]),
    (None, "move_to", (1500, 10, 12.25), ["$J=G90 G21 F1500 X10.0 Y12.25"]),
    (None, "jog", (500, [("x", 1), ("z", -0.25)]), ["$J=G91 G21 F500 X1.0 Z-0.25"]),
    (None, "jog", (1000, []), []),
    (None, "set_power", (None,), ["M5"]),
    (None, "set_power", (0,), ["M5"]),
    (None, "set_power", (-3,), ["M5"]),
    (None, "set_power", (math.nan,), ["M5"]),
    (None, "set_power", (255.5,), ["M4 S256"]),
    (None, "set_focus_power", (200,), ["M3 S200"]),
    (None, "set_focus_power", (), ["M5"]),
    (None, "select_tool", (3,), ["T3"]),
    (None, "write_setting", ("110", "5000"), ["$110=5000"]),
    (None, "set_wcs_offset", ("G57", 1, 2, None), ["G10 L2 P4 X1.0 Y2.0"]),
    (None, "set_wcs_offset", ("G54", 10, 20, 0.5), ["G10 L2 P1 X10.0 Y20.0 Z0.5"]),
    # Comments in a template are stripped as in a job's lines.
    ({"home_all": "$H;all", "laser_off": "M5 S0"}, "home", (None, "G56"),
     ["$H", "G4 P0.01", "G54", "G56"]),
    ({"jog": "$J=G91 F{speed:.1f}"}, "jog", (250, [("Y", 2.5)]), ["$J=G91 F250.0 Y2.5"]),
    ({"laser_on": "M3 S{power:.1f}"}, "set_power", (2,), ["M3 S2.0"]),
    ({"tool_change": "T{tool_number:.2f}"}, "select_tool", (4,), ["T4.00"]),
    ({"set_wcs_offset": "G10 L2 P{p_num} X{x} Y{y} Z{z} ; fixture"}, "set_wcs_offset",
     ("G59", 0, -1.5, None), ["G10 L2 P6 X0.0 Y-1.5"]),
]


@pytest.mark.parametrize("dialect,method,args,lines", CHANGING)
def test_changing_operations_write_exactly_their_commands(dialect, method, args, lines):
    async def main():
        async with rig() as r:
            await r.connected()
            if dialect is not None:
                assert r.session.update_dialect(dialect) is None
            sent = Sent(r)
            assert await getattr(r.session, method)(*args) == ()
            assert sent.lines() == lines
            assert sent.bytes() == wire(*lines)
            assert r.device.overflows == 0

    run(main())


# (arrange the controller, method, args, lines written, message, device error code): GRBL
# refuses the operation's line, or raises an alarm while it runs. The operation fails with GRBL's
# code and its meaning, writes nothing more, and the device error stays set.
REFUSED_BY_GRBL = [
    (lambda d: d.settings.__setitem__(22, "0"), "home", (), ["$H"],
     r"^'\$H' failed: GRBL error 5 \(Homing Disabled\): Homing is not enabled", 5),
    (lambda d: d.inject("alarm", "$H", code=8), "home", (), ["$H"],
     r"^'\$H' failed: GRBL alarm 8 \(Homing Fail — Pulloff\): ", 8),
    (lambda d: d.inject("error", "$999=1", code=3), "write_setting", ("999", "1"), ["$999=1"],
     r"^'\$999=1' failed: GRBL error 3 \(Unknown Command\): ", 3),
    (lambda d: d.inject("error", "G10 L2 P2 X1.0 Y2.0", code=9), "set_wcs_offset",
     ("G55", 1, 2, None), ["G10 L2 P2 X1.0 Y2.0"], r"^'G10 L2 P2 X1.0 Y2.0' failed: GRBL error 9 ", 9),
]


@pytest.mark.parametrize("arrange,method,args,lines,message,code", REFUSED_BY_GRBL)
def test_operations_grbl_refuses_fail_with_its_code(arrange, method, args, lines, message, code):
    async def main():
        async with rig() as r:
            await r.connected()
            arrange(r.device)
            sent = Sent(r)
            with pytest.raises(RuntimeError, match=message):
                await getattr(r.session, method)(*args)
            assert r.session.state.error.code == code
            assert sent.lines() == lines

    run(main())


# (dialect, method, args, message) - each fails before anything is written
REFUSED = [
    (None, "set_wcs_offset", ("G60", 1, 2, None), "^Invalid WCS slot: G60$"),
    (None, "set_wcs_offset", ("g54", 1, 2, 3), "^Invalid WCS slot: g54$"),
    ({"move_to": "$J=G90 X{x} Y{q}"}, "move_to", (100, 1, 2),
     r"^no value for placeholder \{q\}$"),
    ({"jog": "$J=G91 F{speed"}, "jog", (100, [("X", 1)]),
     r'^unterminated placeholder in template "\$J=G91 F\{speed"$'),
    ({"jog": "$J=G91 F{feed}"}, "jog", (100, []), r"^no value for placeholder \{feed\}$"),
    ({"home_axis": "$H{axis}"}, "home", (["X", "Y"],), r"^no value for placeholder \{axis\}$"),
    ({"laser_on": "M4 S{p}"}, "set_power", (10,), r"^no value for placeholder \{p\}$"),
    ({"focus_laser_on": "M3 S{p}"}, "set_focus_power", (10,), r"^no value for placeholder \{p\}$"),
    ({"tool_change": "T{n}"}, "select_tool", (1,), r"^no value for placeholder \{n\}$"),
    ({"set_wcs_offset": "G10 L2 P{p}"}, "set_wcs_offset", ("G54", 1, 2, None),
     r"^no value for placeholder \{p\}$"),
    ({"probe_cycle": "G38.2 {axis}"}, "run_probe_cycle", ("z", -5, 50),
     r"^no value for placeholder \{axis\}$"),
    # Text that would end the line early would earn the controller's answer twice and break
    # the character count.
    (None, "write_setting", ("110\n$111", "1"), r'^setting key must not contain a line break: "110\\n\$111"$'),
    (None, "write_setting", ("110", "5000\r"), r'^setting value must not contain a line break: "5000\\r"$'),
    (None, "home", (["X", "Y\r\nG0 X9"],), r"^axis name must not contain a line break: "),
    (None, "home", (None, "G55\n"), r"^active_wcs must not contain a line break: "),
    (None, "jog", (100, [("X", 1), ("Y\n", 2)]), r"^axis name must not contain a line break: "),
    (None, "run_probe_cycle", ("z\r", -5, 50), r"^axis name must not contain a line break: "),
]


@pytest.mark.parametrize("dialect,method,args,message", REFUSED)
def test_unusable_input_fails_the_operation_and_sends_nothing(dialect, method, args, message):
    async def main():
        async with rig() as r:
            await r.connected()
            if dialect is not None:
                r.session.update_dialect(dialect)
            sent = Sent(r)
            with pytest.raises(RuntimeError, match=message):
                await getattr(r.session, method)(*args)
            await asyncio.sleep(0.05)
            assert sent.bytes() == b""
            assert r.events.named("probe_status_changed") == []

    run(main())


def test_reading_operations_convert_inches_once_the_settings_say_so():
    async def main():
        async with rig(probe_result=(25.4, 50.8, -12.7)) as r:
            await r.connected()
            r.device.settings[13] = "1"
            r.device.offsets["G55"] = [25.4, 50.8, -12.7]
            # Until the settings have been read the session takes reports as millimetres.
            raw = await r.session.read_wcs_offsets()
            assert raw["G55"] == (1.0, 2.0, -0.5)

            sent = Sent(r)
            settings = await r.session.read_settings()
            assert sent.lines() == ["$$"]
            assert settings == [(f"{k}", v) for k, v in sorted(r.device.settings.items())]
            assert ("13", "1") in settings and all(type(k) is str and type(v) is str
                                                  for k, v in settings)

            offsets = await r.session.read_wcs_offsets()
            assert set(offsets) == {"G54", "G55", "G56", "G57", "G58", "G59"}
            assert offsets["G55"] == (25.4, 50.8, -12.7)
            assert offsets["G54"] == (0.0, 0.0, 0.0)
            await until(lambda: len(r.events.named("wcs_updated")) == 2)
            assert r.events.named("wcs_updated") == [raw, offsets]

            assert await r.session.run_probe_cycle("z", -20, 100) == (25.4, 50.8, -12.7)
            await until(lambda: len(r.events.named("probe_status_changed")) == 2)
            assert r.events.named("probe_status_changed") == [
                "Probing Z...", "Probe triggered at (25.4, 50.8, -12.7)"]
            # Status reports are converted from now on as well.
            r.device.mpos = [25.4, 0.0, 0.0]
            await until(lambda: r.session.state.machine_pos[0] == pytest.approx(25.4))

            assert await r.session.detect_unit_system() == "imperial"
            r.device.settings[13] = "0"
            assert await r.session.detect_unit_system() == "metric"
            assert (await r.session.read_wcs_offsets())["G55"] == (25.4, 50.8, -12.7)
            del r.device.settings[13]
            assert await r.session.detect_unit_system() is None
            assert r.device.overflows == 0

    run(main())


def test_parser_state_names_the_active_system():
    async def main():
        async with rig() as r:
            await r.connected()
            assert await r.session.read_parser_state() == "G54"
            await r.session.execute_command("G57")
            sent = Sent(r)
            assert await r.session.read_parser_state() == "G57"
            assert sent.bytes() == b"$G\n"

    run(main())


def test_probe_written_and_answered():
    async def main():
        async with rig() as r:
            await r.connected()
            sent = Sent(r)
            assert await r.session.run_probe_cycle("z", -10, 100) == (0.0, 0.0, -10.0)
            assert sent.bytes() == b"G38.2 Z-10.0 F100\n"
            await until(lambda: len(r.events.named("probe_status_changed")) == 2)
            assert r.events.named("probe_status_changed") == [
                "Probing Z...", "Probe triggered at (0, 0, -10)"]

    run(main())


@pytest.mark.parametrize("fault,report", [
    ("error", "Probe failed"),
    ("alarm", "Probe failed"),
    ("silent", "Probe failed: Timed out"),
])
def test_failed_probe_resolves_to_none(fault, report):
    async def main():
        async with rig({"probe_timeout": 0.5}) as r:
            await r.connected()
            if fault == "error":
                r.device.inject("error", lambda n, t: t.startswith("G38.2"), code=9)
            elif fault == "alarm":
                r.device.probe_contact = False
            else:
                r.device.silent = True
            assert await r.session.run_probe_cycle("x", 5, 50) is None
            await until(lambda: len(r.events.named("probe_status_changed")) == 2)
            assert r.events.named("probe_status_changed") == ["Probing X...", report]

    run(main())


@pytest.mark.parametrize("method,args,line,answer,result", [
    ("home", (), "$H", b"ok\r\n", ()),
    ("run_probe_cycle", ("z", -10, 100), "G38.2 Z-10.0 F100", b"ok\r\n", (0.0, 0.0, -10.0)),
])
def test_homing_and_probing_may_take_longer_than_a_command(method, args, line, answer, result):
    async def main():
        async with rig({"command_timeout": 1.0, "homing_timeout": 30, "probe_timeout": 30}) as r:
            await r.connected()
            r.device.inject("swallow", line)  # acknowledged below, by hand, once the cycle "ends"
            op = asyncio.ensure_future(getattr(r.session, method)(*args))
            await until(lambda: line in r.device.lines)
            await asyncio.sleep(1.5)  # well past command_timeout
            r.mock.push(answer)
            assert await op == result
            assert r.session.buffer_count == 0

    run(main())


@pytest.fixture
def session_log(tmp_path):
    """The session's warnings, written to a file for the test to read."""
    path = tmp_path / "session.log"
    quillrace.init_logging("quillrace::grbl::session=warn", str(path))
    yield lambda: path.read_text() if path.exists() else ""
    quillrace.init_logging("off")


def test_failed_command_paths(session_log):
    async def main():
        async with rig({"command_timeout": 0.3, "probe_timeout": 0.3}) as r:
            await r.connected()
            r.device.silent = True
            for call in [r.session.read_settings, r.session.read_wcs_offsets,
                         r.session.read_parser_state, lambda: r.session.select_tool(1)]:
                with pytest.raises(TimeoutError, match="^operation timed out$"):
                    await call()
            # Unit detection reports its failure as no answer, and logs it.
            assert await r.session.detect_unit_system() is None
            assert "Unit system detection failed: operation timed out" in session_log()
            r.device.silent = False

        session = GrblSession.with_transport(MockTransport(), FAST)
        with pytest.raises(ConnectionError, match="^command queue unavailable$"):
            await session.home()
        with pytest.raises(ConnectionError, match="^Serial transport not connected$"):
            await session.read_settings()
        assert await session.detect_unit_system() is None
        assert await session.run_probe_cycle("z", -1, 10) is None

    run(main())


def test_focus_off_waits_for_the_jog_to_end():
    async def main():
        async with rig() as r:
            await r.connected()
            r.device.jog_held = True
            await until(lambda: r.session.state.status == DeviceStatus.JOG)
            sent = Sent(r)
            off = asyncio.ensure_future(r.session.set_focus_power(None))
            await asyncio.sleep(0.3)
            assert sent.lines() == [] and not off.done()
            r.device.jog_held = False
            assert await off == ()
            assert sent.lines() == ["M5"]

    run(main())


def test_reading_answers_never_mix_with_other_commands():
    async def main():
        async with rig({"command_timeout": 5.0}, service_time=0.02) as r:
            await r.connected()
            r.device.settings[13] = "0"
            results = await asyncio.gather(
                r.session.read_settings(),
                r.session.move_to(1000, 1, 2),
                r.session.read_parser_state(),
                r.session.write_setting("110", "600"),
                r.session.read_wcs_offsets(),
                r.session.jog(100, [("x", 1)]),
                r.session.read_settings())
            assert results[1] == results[3] == results[5] == ()
            assert [k for k, _ in results[0]] == [str(k) for k in sorted(r.device.settings)]
            assert results[2] == "G54"
            assert set(results[4]) == {"G54", "G55", "G56", "G57", "G58", "G59"}
            assert [k for k, _ in results[6]] == [k for k, _ in results[0]]
            assert r.device.overflows == 0

    run(main())


def test_update_dialect_replaces_every_template():
    async def main():
        async with rig() as r:
            await r.connected()
            sent = Sent(r)
            r.session.update_dialect({"laser_off": "M5 S0", "jog": "$J=G91 F{speed}"})
            await r.session.set_power(None)
            await r.session.jog(10, [("z", 1)])
            # Keys left out go back to their defaults, not to the previous values.
            r.session.update_dialect({"laser_off": "M9"})
            await r.session.set_power(None)
            await r.session.jog(10, [("z", 1)])
            r.session.update_dialect({})
            await r.session.set_power(0)
            assert sent.lines() == ["M5 S0", "$J=G91 F10 Z1.0", "M9", "$J=G91 G21 F10 Z1.0",
                                    "M5"]

            # A refused dialect leaves the current one in place.
            r.session.update_dialect({"laser_off": "M5 S1"})
            for bad, error in [(None, TypeError), ([("jog", "x")], TypeError),
                               ({1: "x"}, TypeError), ({"safety_off_commands": "M5"}, TypeError),
                               ({"laser_off": "M5\nM9"}, ValueError)]:
                with pytest.raises(error):
                    r.session.update_dialect(bad)
            await r.session.set_power(None)
            assert sent.lines()[-1] == "M5 S1"

    run(main())


def test_argument_rules():
    async def main():
        session = GrblSession.with_transport(MockTransport(), FAST)
        refused = [
            (lambda: session.home(axes="X"), "axes"),
            (lambda: session.home(["X", 1]), "axes"),
            (lambda: session.home(None, None), "active_wcs"),
            (lambda: session.jog(1000, [["X", 1.0]]), "deltas"),
            (lambda: session.jog(1000, [("X", 1.0, 2.0)]), "deltas"),
            (lambda: session.jog(1000, ("X", 1.0)), "deltas"),
            (lambda: session.jog(1000, [(1, 1.0)]), "deltas"),
            (lambda: session.jog("fast", []), "speed"),
            (lambda: session.move_to(1, "2", 3), "x"),
            (lambda: session.select_tool(1.0), "tool_number"),
            (lambda: session.set_power("on"), "power"),
            (lambda: session.write_setting(110, "1"), "key"),
            (lambda: session.run_probe_cycle(b"z", 1, 1), "axis_letter"),
            (lambda: session.set_wcs_offset("G54", 0, 0, "0"), "z"),
        ]
        for call, name in refused:
            with pytest.raises(TypeError, match=f"^argument '{name}': "):
                call()
        with pytest.raises(TypeError):
            session.set_wcs_offset("G54", 0, 0)
        with pytest.raises(TypeError):
            session.move_to(1, 2)

        # Accepted: on a session that is not connected the commands cannot be queued; a jog
        # without deltas has nothing to send and succeeds.
        for fut in [session.home(axes=["X"]), session.home(axes=("X",), active_wcs="G55"),
                    session.jog(1000, [("X", 1.0)]), session.set_wcs_offset("G54", 0, 0, None),
                    session.set_wcs_offset(wcs_slot="G54", x=0, y=0, z=1),
                    session.set_power(), session.set_focus_power(power=3)]:
            with pytest.raises(ConnectionError, match="^command queue unavailable$"):
                await fut
        assert await session.jog(speed=1, deltas=[]) == ()

    run(main())


def test_signatures():
    expected = {
        "home": "(axes=None, active_wcs=Ellipsis)",
        "move_to": "(speed, x, y)",
        "jog": "(speed, deltas)",
        "select_tool": "(tool_number)",
        "set_power": "(power=None)",
        "set_focus_power": "(power=None)",
        "read_settings": "()",
        "write_setting": "(key, value)",
        "set_wcs_offset": "(wcs_slot, x, y, z)",
        "read_wcs_offsets": "()",
        "read_parser_state": "()",
        "run_probe_cycle": "(axis_letter, max_travel, feed_rate)",
        "detect_unit_system": "()",
        "update_dialect": "(dialect)",
    }
    session = GrblSession.with_transport(MockTransport())
    for name, text in expected.items():
        assert str(inspect.signature(getattr(session, name))) == text, name
    assert GrblSession.update_dialect.__doc__ == "Swap the dialect command templates at runtime."
    assert GrblSession.set_power.__doc__ == (
        "Set laser power.  `power` is the absolute S value; `None`\n(or zero) turns the laser off.")


def test_operations_share_the_link_with_a_streaming_job():
    async def main():
        # (Long enough a command time-out for the settings and offsets to wait out the job.)
        async with rig({"command_timeout": 30.0}, service_time=0.003) as r:
            await r.connected()
            # Long enough (about 4 s of device time) that the operations, issued once the job
            # has started, reach the controller before its last line even on a loaded machine.
            program = [f"G1 X{i % 7}.5 Y{i % 5} F3000" for i in range(1500)]
            job = asyncio.ensure_future(r.session.run("\n".join(program)))
            await until(lambda: r.session.job_running, what="job start")
            (settings, _, wcs, offsets, _, probe, _, parser_state,
             refused) = await asyncio.gather(
                r.session.read_settings(),
                r.session.set_power(120),
                r.session.read_parser_state(),
                r.session.read_wcs_offsets(),
                r.session.write_setting("110", "700"),
                r.session.run_probe_cycle("z", -2, 50),
                r.session.select_tool(2),
                r.session.execute_command("$G"),
                r.session.execute_command("G1 X"),
                return_exceptions=True)
            # A command's own error answer is its own: the job goes on to the end.
            assert await asyncio.wait_for(job, 30) == ()
            assert refused == ["error:2"]

            # Each command got exactly its own answer.
            assert wcs == "G54"
            assert parser_state[0].startswith("[GC:") and parser_state[1:] == ["ok"]
            assert probe is not None
            # GRBL answers "$$" and "$#" only when idle: asked during the job, they wait for it
            # to end and for the machine to stop, and are written only then.
            assert "110" in dict(settings)
            assert isinstance(offsets, dict) and "G54" in offsets
            # The controller received every job line in order, the operations' commands between
            # them, and never more than its receive buffer holds.
            lines = r.device.lines
            assert [line for line in lines if line.startswith("G1 X") and line != "G1 X"] == program
            ops = ["M4 S120", "$G", "$G", "$110=700", "G38.2 Z-2.0 F50", "T2", "G1 X"]
            assert sorted(line for line in lines if line in ops) == sorted(ops)
            assert lines.index("$$") > lines.index(program[-1])
            assert lines.index("$#") > lines.index(program[-1])
            first_job, last_job = lines.index(program[0]), lines.index(program[-1])
            assert any(first_job < lines.index(op) < last_job for op in ops)
            assert r.device.overflows == 0

    run(main())
