"""Streams a G-code job to the emulated GRBL controller and prints progress; run through
scripts/demo-job.sh, which builds the module and sets the import path."""

import asyncio
import sys
import time

import quillrace
from grbl_emulator import GrblEmulator, MockPump

LINES_PER_OP = 10


def demo_program() -> str:
    """A square spiral engraved in passes, with comments and blank lines like a real program."""
    out = ["; demo job: square spiral", "G21 G90 (millimetres, absolute)", "M3 S300", ""]
    for ring in range(60):
        d = 2.0 + ring * 1.5
        out.append(f"(ring {ring})")
        out += [f"G1 X{d:.3f} Y{-d:.3f} F1500", f"G1 X{d:.3f} Y{d:.3f}",
                f"G1 X{-d:.3f} Y{d:.3f}", f"G1 X{-d:.3f} Y{-d:.3f} ; corner"]
    out += ["M5", "G0 X0 Y0"]
    return "\n".join(out) + "\n"


async def main(path) -> int:
    gcode = open(path, encoding="utf-8").read() if path else demo_program()
    lines = gcode.splitlines()
    op_line_map = {i: i // LINES_PER_OP for i in range(len(lines))}
    ops = (len(lines) + LINES_PER_OP - 1) // LINES_PER_OP

    mock = quillrace.grbl.MockTransport()
    device = GrblEmulator(service_time=0.002)  # each line takes 2 ms of "machine time"
    connected = asyncio.Event()

    def on_event(name, payload):
        if name == "connection_status_changed":
            print(f"link: {payload[0]}")
            if payload[0] == "CONNECTED":
                connected.set()
        elif name == "job_finished":
            print("\njob finished")

    def on_progress(op):
        print(f"\rprogress: operation {op + 1}/{ops}", end="", flush=True)

    session = quillrace.grbl.GrblSession.with_transport(
        mock, {"status_poll_interval": 0.2, "handshake_poll_interval": 0.05},
        event_callback=on_event)
    with MockPump(mock, device):
        await session.connect()
        await asyncio.wait_for(connected.wait(), 10)
        start, t0 = len(device.lines), time.perf_counter()
        await session.run(gcode, op_line_map, None, on_progress)
        took = time.perf_counter() - t0
        received = len(device.lines) - start
        state = session.state
        print(f"{len(lines)} program lines, {received} written to the controller in {took:.2f} s; "
              f"receive-buffer overflows: {device.overflows}; device error: {state.error}")
        await session.disconnect()
    return 0 if device.overflows == 0 and state.error is None else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else None)))
