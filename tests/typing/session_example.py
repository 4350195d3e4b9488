"""A typed host program: checked with mypy against the extension's stubs by the test command.
Lines marked `type: ignore[...]` are misuses the stubs must catch (mypy runs with
--warn-unused-ignores, so a stub that let one of them through fails the check)."""

from __future__ import annotations

import asyncio
from typing import Any

import quillrace

grbl = quillrace.grbl
DeviceStatus = quillrace.grbl.types.DeviceStatus


class Monitor:
    def __init__(self) -> None:
        self.state: quillrace.grbl.types.DeviceState | None = None
        self.done = -1

    def on_event(self, name: str, payload: Any) -> None:
        if name == "state_changed":
            self.state = payload

    def on_progress(self, op_index: int) -> None:
        self.done = op_index


async def engrave(port: str, gcode: str) -> float | None:
    monitor = Monitor()
    session = grbl.GrblSession({"port": port, "baudrate": 115200},
                               event_callback=monitor.on_event)
    connected: tuple[()] = await session.connect()
    lines: list[str] = await session.execute_command("$$")
    settings: list[tuple[str, str]] = await session.read_settings()
    offsets: dict[str, tuple[float, float, float]] = await session.read_wcs_offsets()
    await session.run(gcode, {0: 0, 1: 1}, [0.5, 2.0], monitor.on_progress)
    await session.jog(1000, [("X", 1.0), ("Y", -2)])
    await session.home(["X"], active_wcs="G55")
    await session.set_wcs_offset("G54", 0, 0, None)
    units = await session.detect_unit_system()
    if units == "imperial":
        print("inches")
    probe = await session.run_probe_cycle("Z", -10.0, 100)
    state = session.state
    if state.status == DeviceStatus.ALARM and state.error is not None:
        print(state.error.code, state.error.title, state.error.description)
    state.machine_pos = [1, 2.5, None]
    x = state.machine_pos[0]
    session.update_dialect({"jog": "$J=G91 F{speed}", "safety_off_commands": ["M5", "M9"]})
    await session.disconnect()
    print(connected, lines, settings, offsets, session.resource_uri, session.pending_commands)
    return probe[2] if probe is not None else x


def parse(report: str) -> int | None:
    p = quillrace.grbl.parser
    state = p.parse_state(report, quillrace.grbl.types.DeviceState(), report_in_inches=False)
    error = p.error_code_to_device_error("9")
    assert p.strip_gcode_comments("G1 X1 (move)") == "G1 X1"
    return state.feed_rate if error.code == 9 else None


async def outcome(session: grbl.GrblSession, gcode: str) -> str:
    try:
        await session.run(gcode)
    except grbl.JobFailed as failed:
        where: int | None = failed.line_number
        code = failed.error.code if failed.error is not None else None
        return f"{failed.reason} at {where} ({failed.line}): {code}, {failed.acknowledged} done"
    except grbl.JobCancelled as cancelled:
        done: int = cancelled.acknowledged
        return f"cancelled after {done}"
    return "finished"


def with_mock() -> grbl.GrblSession:
    mock = grbl.MockTransport()
    mock.push(b"ok\r\n")
    return grbl.GrblSession.with_transport(mock, {"status_poll_interval": 0.1})


def misuses(session: quillrace.grbl.GrblSession) -> None:
    from quillrace.grbl import GrblSession  # type: ignore[import-not-found]

    session.run(b"G0 X1\n")  # type: ignore[arg-type]
    session.set_hold(hold="yes")  # type: ignore[arg-type]
    session.execute_command()  # type: ignore[call-arg]
    session.state = quillrace.grbl.types.DeviceState()  # type: ignore[misc]
    session.wait_for_the_bus()  # type: ignore[attr-defined]
    status: str = session.state.status  # type: ignore[assignment]
    quillrace.grbl.types.DeviceError(1, "title")  # type: ignore[call-arg]
    quillrace.init_logging(level="info")  # type: ignore[call-arg]
    failed = grbl.JobFailed("x")
    failed.line_number + 1  # type: ignore[operator]
    print(GrblSession, status)


if __name__ == "__main__":
    asyncio.run(engrave("/dev/ttyUSB0", "G0 X1\n"))
