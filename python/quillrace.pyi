# Type stubs for the `quillrace` extension module.
#
# The submodules `quillrace.grbl`, `quillrace.grbl.types` and `quillrace.grbl.parser` are module
# objects reached as attributes of the imported extension; they are not in `sys.modules` and
# cannot be imported by name (`from quillrace.grbl import GrblSession` fails at run time). The
# stub therefore describes them as attribute namespaces, so a type checker accepts
# `quillrace.grbl.GrblSession` and rejects the `from quillrace.grbl import ...` form as well.

import asyncio
import os
from typing import (Any, Callable, ClassVar, Iterable, Literal, Sequence, SupportsFloat,
                    SupportsIndex, final)

__all__: list[str]

_Done = tuple[()]
_EventCallback = Callable[[str, Any], object]
_ProgressCallback = Callable[[int], object]
_Xyz = tuple[float, float, float]

def init_logging(filter: str | None = None, path: str | None = None) -> None:
    """Initialise the module's logger: session diagnostics go to stderr, or to *path* opened in
    append mode. The filter defaults to ``warn``; the QUILLRACE_LOG environment variable always
    wins. Calling again re-targets output and replaces the filter."""

@final
class grbl:
    """GRBL device drivers (a module object; reach it as `quillrace.grbl`)."""

    __all__: ClassVar[list[str]]

    @final
    class types:
        """Value types shared by the GRBL drivers (a module object: `quillrace.grbl.types`)."""

        __all__: ClassVar[list[str]]

        @final
        class DeviceStatus:
            """Machine state as reported in Grbl status reports. The sixteen members are the
            only instances; `int(status)` gives the value, `status == 2` compares it."""

            UNKNOWN: ClassVar[grbl.types.DeviceStatus]
            IDLE: ClassVar[grbl.types.DeviceStatus]
            RUN: ClassVar[grbl.types.DeviceStatus]
            HOLD: ClassVar[grbl.types.DeviceStatus]
            JOG: ClassVar[grbl.types.DeviceStatus]
            ALARM: ClassVar[grbl.types.DeviceStatus]
            DOOR: ClassVar[grbl.types.DeviceStatus]
            CHECK: ClassVar[grbl.types.DeviceStatus]
            HOME: ClassVar[grbl.types.DeviceStatus]
            SLEEP: ClassVar[grbl.types.DeviceStatus]
            TOOL: ClassVar[grbl.types.DeviceStatus]
            QUEUE: ClassVar[grbl.types.DeviceStatus]
            LOCK: ClassVar[grbl.types.DeviceStatus]
            UNLOCK: ClassVar[grbl.types.DeviceStatus]
            CYCLE: ClassVar[grbl.types.DeviceStatus]
            TEST: ClassVar[grbl.types.DeviceStatus]
            __hash__: ClassVar[None]  # type: ignore[assignment]
            @property
            def name(self) -> str: ...
            def __int__(self) -> int: ...
            def __eq__(self, other: object) -> bool: ...
            def __ne__(self, other: object) -> bool: ...

        @final
        class DeviceError:
            """An error or alarm with code, title and description."""

            __hash__: ClassVar[None]  # type: ignore[assignment]
            def __init__(self, code: SupportsIndex, title: str, description: str) -> None: ...
            @property
            def code(self) -> int: ...
            @property
            def title(self) -> str: ...
            @property
            def description(self) -> str: ...
            def __eq__(self, other: object) -> bool: ...
            def __ne__(self, other: object) -> bool: ...

        @final
        class DeviceState:
            """The complete state of a device at a moment in time. Positions are millimetres;
            lists are copies (assign a new list to change one)."""

            __hash__: ClassVar[None]  # type: ignore[assignment]
            def __init__(self) -> None: ...
            @property
            def status(self) -> grbl.types.DeviceStatus: ...
            @status.setter
            def status(self, value: grbl.types.DeviceStatus) -> None: ...
            @property
            def error(self) -> grbl.types.DeviceError | None: ...
            @error.setter
            def error(self, value: grbl.types.DeviceError | None) -> None: ...
            @property
            def machine_pos(self) -> list[float | None]:
                """Machine position in mm; entries may be `None`."""
            @machine_pos.setter
            def machine_pos(self, pos: Sequence[SupportsFloat | None]) -> None: ...
            @property
            def work_pos(self) -> list[float | None]:
                """Work position in mm; entries may be `None`."""
            @work_pos.setter
            def work_pos(self, pos: Sequence[SupportsFloat | None]) -> None: ...
            @property
            def wco(self) -> list[float | None]:
                """Work coordinate offset in mm; entries may be `None`."""
            @wco.setter
            def wco(self, wco: Sequence[SupportsFloat | None]) -> None: ...
            @property
            def feed_rate(self) -> int | None: ...
            @feed_rate.setter
            def feed_rate(self, value: SupportsIndex | None) -> None: ...
            @property
            def spindle_speed(self) -> int | None: ...
            @spindle_speed.setter
            def spindle_speed(self, value: SupportsIndex | None) -> None: ...
            @property
            def buffer_available(self) -> int | None: ...
            @buffer_available.setter
            def buffer_available(self, value: SupportsIndex | None) -> None: ...
            @property
            def buffer_rx_available(self) -> int | None: ...
            @buffer_rx_available.setter
            def buffer_rx_available(self, value: SupportsIndex | None) -> None: ...
            def __eq__(self, other: object) -> bool: ...
            def __ne__(self, other: object) -> bool: ...

    @final
    class parser:
        """Pure parsers for GRBL response data; all functions are side-effect free (a module
        object: `quillrace.grbl.parser`)."""

        __all__: ClassVar[list[str]]

        @staticmethod
        def parse_state(state_str: str, default: grbl.types.DeviceState | None = None,
                        report_in_inches: bool = False) -> grbl.types.DeviceState: ...
        @staticmethod
        def parse_version(response_lines: Sequence[str]) -> str | None: ...
        @staticmethod
        def parse_ver(line: str) -> tuple[str, str | None] | None: ...
        @staticmethod
        def parse_opt_info(line: str) -> int | None: ...
        @staticmethod
        def parse_opt_flags(line: str) -> str | None: ...
        @staticmethod
        def parse_msg(line: str) -> tuple[str, str] | None: ...
        @staticmethod
        def parse_firmware(build_info: Sequence[str]) -> tuple[str, str] | None: ...
        @staticmethod
        def compact_program(gcode: str, options: bool | dict[str, Any] | None = None
                            ) -> tuple[str, dict[str, int]]:
            """The program in compact form, line for line (docs/compact.md), and counts:
            lines, untouched, emptied, merged, rounded, bytes_in, bytes_out. `options` as
            `GrblSession.run`'s `compact`."""
        @staticmethod
        def extract_device_name(build_info: Sequence[str]) -> str: ...
        @staticmethod
        def extract_device_name_from_output(data: bytes | bytearray | Sequence[int]) -> str | None: ...
        @staticmethod
        def is_grbl_output(data: bytes | bytearray | Sequence[int]) -> bool: ...
        @staticmethod
        def strip_gcode_comments(line: str) -> str: ...
        @staticmethod
        def split_realtime_commands(lines: Sequence[str]) -> tuple[list[str], list[str]]: ...
        @staticmethod
        def gcode_to_p_number(wcs_slot: str) -> int | None: ...
        @staticmethod
        def version_supports_single_axis_homing(version_num: SupportsFloat,
                                                version_letter: str = "") -> bool: ...
        @staticmethod
        def parse_grbl_settings(lines: Sequence[str]) -> dict[str, float]: ...
        @staticmethod
        def parse_setting_pairs(lines: Sequence[str]) -> list[tuple[str, str]]: ...
        @staticmethod
        def parse_wcs_line(line: str) -> tuple[str, _Xyz] | None: ...
        @staticmethod
        def parse_probe_line(line: str) -> tuple[_Xyz, bool] | None: ...
        @staticmethod
        def parse_grbl_parser_state(response_lines: Sequence[str]) -> str | None: ...
        @staticmethod
        def detect_unit_system_from_settings(
                settings_lines: Sequence[str]) -> Literal["metric", "imperial"] | None: ...
        @staticmethod
        def is_report_in_inches(settings_lines: Sequence[str]) -> bool: ...
        @staticmethod
        def error_code_to_device_error(error_code: str) -> grbl.types.DeviceError: ...
        @staticmethod
        def alarm_code_to_device_error(alarm_code: str) -> grbl.types.DeviceError: ...

    class JobFailed(RuntimeError):
        """A job that did not run to its end: the future of `run` or `run_raw` fails with it,
        and the `job_ended` event carries the same object. `str()` says what happened, where,
        and how far the job got."""

        reason: str
        """"error" (GRBL answered a line with error:N), "alarm", "reset" (the controller reset
        by itself), "stall" (it stopped taking lines or answering), "link_lost" or "fault"."""
        line_number: int | None
        """The 1-based line of the program as given that caused it, where a line did."""
        line: str | None
        """That line's text as given."""
        error: grbl.types.DeviceError | None
        """The controller's error or alarm, where it reported one."""
        acknowledged: int
        """Program lines acknowledged with ok: the job got through lines 1 to this one."""

    class JobCancelled(RuntimeError):
        """A job cancelled by `cancel()`, `disconnect()` or the cancellation of its future;
        the machine was soft-reset and the safety commands sent. Not
        `asyncio.CancelledError`: the caller's task was not cancelled. Attributes as
        `JobFailed`, with `reason` "cancelled"."""

        reason: str
        line_number: int | None
        line: str | None
        error: grbl.types.DeviceError | None
        acknowledged: int

    @final
    class MockTransport:
        """An in-memory byte transport for tests: `push()` plays the device, `sent()` shows
        what the session wrote."""

        def __init__(self) -> None: ...
        def push(self, data: bytes | bytearray | Sequence[int]) -> None: ...
        def sent(self) -> list[bytes]: ...
        def take_new_sent(self) -> list[bytes]: ...
        def clear_sent(self) -> None: ...
        def set_connected(self, connected: bool) -> None: ...
        def set_write_error(self, message: str | None = None) -> None: ...

    @final
    class GrblSession:
        """A GRBL device session: connection lifecycle, streaming and interactive commands.
        All async methods return asyncio futures; events are delivered to
        `event_callback(name, payload)` on the event loop thread.

        Every text written to the controller as a line (program lines, commands, setting keys
        and values, axis names, WCS names, dialect templates) has its comments stripped as a
        job's lines do; one that still holds a realtime byte (`?`, `!`, `~`, 0x18, any byte
        from 0x80 up) fails with ValueError, naming the argument and the byte, before anything
        is written. Realtime commands have methods of their own.

        Events, by name and payload: "state_changed" (DeviceState), "connection_status_changed"
        and "command_status_changed" ((status name, text or None)), "job_finished" (()), and
        "job_ended", once per job after it: None for a finished job, else the JobFailed or
        JobCancelled its future fails with (the same object).

        Cancelling a future gives its operation up: a job (`run`, `run_raw`) is cancelled as
        `cancel()` does it; a command not yet written is withdrawn."""

        def __init__(self, config: dict[str, Any], dialect: dict[str, Any] | None = None,
                     event_callback: _EventCallback | None = None) -> None:
            """`config["reset_on_connect"]` ("when_needed" (default, also None), "always"
            (also True) or "never" (also False)): whether a new link soft-resets the
            controller. "when_needed" looks first (status queries only) and resets only a
            controller that holds lines of another host (it runs, holds, jogs, or its buffers
            are not empty) or answers nothing (GRBL after a limit alarm waits for a reset);
            "always" resets every link (unless the controller greeted as the link opened);
            "never" fails the connection attempt where "when_needed" would reset.
            `config["observe"]` (bool, default False): a session that only looks: it never
            resets, writes no realtime byte but "?", and writes only the reading lines "$I",
            "$$", "$#", "$G", "$N" (and grblHAL's "$ES", "$EG", "$EA", "$EE"); everything else
            fails with ValueError. A job whose link
            was lost is cancelled on the controller (soft reset, safety commands) when a link
            is back, unless the controller proves it is Idle and empty. See
            docs/connection.md."""
        @staticmethod
        def with_transport(transport: grbl.MockTransport, config: dict[str, Any] | None = None,
                           dialect: dict[str, Any] | None = None,
                           event_callback: _EventCallback | None = None) -> grbl.GrblSession: ...

        # connection and commands
        def connect(self) -> asyncio.Future[_Done]: ...
        def disconnect(self) -> asyncio.Future[_Done]: ...
        def wait_connected(self, timeout: SupportsFloat | None = None) -> asyncio.Future[_Done]:
            """Wait until the link status is CONNECTED (at once if it is). TimeoutError after
            `timeout` seconds (None: no limit); ConnectionError at once when the session is
            disconnected by `disconnect()`, before or during the wait."""
        def execute_interactive_command(self, command: str) -> asyncio.Future[list[str]]: ...
        def execute_command(self, command: str) -> asyncio.Future[list[str]]: ...

        # jobs
        def run(self, gcode: str | os.PathLike[str] | Iterable[str],
                op_line_map: dict[int, int] | None = None,
                op_estimates: Sequence[SupportsFloat] | None = None,
                progress_callback: _ProgressCallback | None = None,
                wait_for_idle: bool = False,
                compact: bool | dict[str, Any] | None = None) -> asyncio.Future[_Done]:
            """Stream a program. Resolves to () only when every line was acknowledged with ok;
            fails with JobFailed or JobCancelled otherwise, and with ValueError (nothing
            written) for a line that cannot be sent safely. With `wait_for_idle` the job ends
            when the machine has stopped, not at the last acknowledgement. `compact` (True, or
            {"merge": bool, "steps_per_mm": (x, y, z), "offsets": {"G54": (x, y, z), ...,
            "G92": (x, y, z), "TLO": z, "active": "G54"}}) writes each line in its shortest
            form for the same motion (docs/compact.md); errors and progress still name the
            program's own lines and text.

            `gcode` is program text (a str, never taken as a path), a path to a file read from
            disk as the job goes (UTF-8, never whole), or an iterable of str lines (each may end
            with "\n" or "\r\n"; spooled to an anonymous temporary file when run() is called).
            For the last two the lines are their own operations (`op_line_map` and
            `op_estimates` must be None), a file that cannot be opened raises OSError, and
            `compact` works as for text (docs/jobs.md, "Programs from disk")."""
        def run_raw(self, machine_code: str) -> asyncio.Future[_Done]:
            """Execute raw G-code (realtime commands on lines of their own go out at once);
            outcomes as `run`."""
        def set_hold(self, hold: bool = True) -> asyncio.Future[_Done]:
            """Feed hold ("!", shown as HOLD at once) or resume. A resume waits for a report
            of a complete hold (Hold:0, Door:0), sends "~", and completes once the state has
            left the hold (a second "~" if the first was not acted on); RuntimeError naming
            the state after command_timeout (e.g. the door still open: Door:1)."""
        def cancel(self, emergency: bool = False) -> asyncio.Future[_Done]: ...
        def wait_idle(self, timeout: SupportsFloat) -> asyncio.Future[_Done]: ...

        # machine operations
        def home(self, axes: Sequence[str] | None = None,
                 active_wcs: str = "G54") -> asyncio.Future[_Done]: ...
        def move_to(self, speed: SupportsFloat, x: SupportsFloat,
                    y: SupportsFloat) -> asyncio.Future[_Done]: ...
        def jog(self, speed: SupportsFloat,
                deltas: Sequence[tuple[str, SupportsFloat]]) -> asyncio.Future[_Done]: ...
        def select_tool(self, tool_number: SupportsIndex) -> asyncio.Future[_Done]: ...
        def set_power(self, power: SupportsFloat | None = None) -> asyncio.Future[_Done]: ...
        def set_focus_power(self, power: SupportsFloat | None = None) -> asyncio.Future[_Done]: ...
        def read_settings(self) -> asyncio.Future[list[tuple[str, str]]]: ...
        def write_setting(self, key: str, value: str) -> asyncio.Future[_Done]: ...
        def set_wcs_offset(self, wcs_slot: str, x: SupportsFloat, y: SupportsFloat,
                           z: SupportsFloat | None) -> asyncio.Future[_Done]: ...
        def read_wcs_offsets(self) -> asyncio.Future[dict[str, _Xyz]]: ...
        def read_parser_state(self) -> asyncio.Future[str | None]: ...
        def run_probe_cycle(self, axis_letter: str, max_travel: SupportsFloat,
                            feed_rate: SupportsFloat) -> asyncio.Future[_Xyz | None]: ...
        def detect_unit_system(
                self) -> asyncio.Future[Literal["metric", "imperial"] | None]: ...
        def update_dialect(self, dialect: dict[str, Any]) -> None: ...

        # machine control
        def set_feed_override(self, percent: SupportsIndex) -> asyncio.Future[_Done]:
            """10 to 200. Sent one step at a time, each confirmed by a status report (GRBL
            merges identical steps that arrive together); completes once a report shows the
            target, RuntimeError naming the value last reported after command_timeout."""
        def set_rapid_override(self, percent: SupportsIndex) -> asyncio.Future[_Done]:
            """25, 50 or 100; confirmed by a status report like set_feed_override."""
        def set_spindle_override(self, percent: SupportsIndex) -> asyncio.Future[_Done]:
            """10 to 200; stepped and confirmed like set_feed_override."""
        def toggle_spindle_stop(self) -> asyncio.Future[_Done]: ...
        def toggle_flood_coolant(self) -> asyncio.Future[_Done]: ...
        def toggle_mist_coolant(self) -> asyncio.Future[_Done]: ...
        def cancel_jog(self) -> asyncio.Future[_Done]: ...
        def safety_door(self) -> asyncio.Future[_Done]: ...
        def unlock(self) -> asyncio.Future[_Done]: ...
        def reset(self) -> asyncio.Future[_Done]: ...
        def check(self, gcode: str) -> asyncio.Future[
            list[tuple[int, str, grbl.types.DeviceError]]]:
            """Run `gcode` through check mode; the rejected lines as (line number from 1, line,
            error). A program `run()` refuses fails here with the same ValueError. Owns the
            link while it runs: jobs and commands issued meanwhile wait for it. A line holding
            `$C` is refused with ValueError. Check mode is left only when the controller is known
            to be in it (a reset, a cancel's say, ends it); a disconnect meanwhile ends it with a
            soft reset."""

        # read without waiting
        @property
        def state(self) -> grbl.types.DeviceState:
            """Current snapshot of the device state."""
        @property
        def buffer_count(self) -> int: ...
        @property
        def rx_buffer_size(self) -> int: ...
        @property
        def pending_commands(self) -> list[str]:
            """Commands awaiting their 'ok' acknowledgement."""
        @property
        def job_running(self) -> bool: ...
        @property
        def resource_uri(self) -> str | None: ...
        @property
        def firmware(self) -> tuple[str, str] | None:
            """The firmware that answered `$I` on the current link, as `(name,
            version)`: `("Grbl", "1.1h")` or `("grblHAL", "1.1f.20260817")`;
            None until then."""
        @property
        def overrides(self) -> tuple[int, int, int] | None:
            """Override percentages (feed, rapid, spindle) as last reported."""
        @property
        def input_pins(self) -> str | None:
            """Triggered input pins as reported ("" for none)."""
        @property
        def accessories(self) -> str | None:
            """Accessory state as reported (S, C, F, M; "" for all off)."""
