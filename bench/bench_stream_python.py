"""Streaming throughput through the Python API: a 100,000-line job run with `GrblSession.run`
against the emulated controller behind a MockTransport (the emulator answers at once). Prints
lines per second and process CPU microseconds per line; the emulator's own Python work is
included, so this is a lower bound for the engine behind the Python surface.

Run after building: PYTHONPATH=build/dev/python python3 bench/bench_stream_python.py [lines]
"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import quillrace  # noqa: E402

from grbl_emulator import GrblEmulator, MockPump  # noqa: E402


async def main(lines: int) -> None:
    mock = quillrace.grbl.MockTransport()
    device = GrblEmulator()
    pump = MockPump(mock, device, period=0.0002)
    connected = asyncio.Event()

    def on_event(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()

    session = quillrace.grbl.GrblSession.with_transport(
        mock, {"status_poll_interval": 0.5, "handshake_poll_interval": 0.05},
        event_callback=on_event)
    gcode = "".join(f"G1 X{i % 1000}.125 Y{i % 777}.5 F1500 ; cut\n" for i in range(lines))
    op_line_map = {i: i // 4 for i in range(lines)}
    progress = [0]

    def on_progress(op):
        progress[0] = op

    pump.start()
    try:
        await session.connect()
        await asyncio.wait_for(connected.wait(), 10)
        start_lines = len(device.lines)
        t0, c0 = time.perf_counter(), time.process_time()
        await session.run(gcode, op_line_map, None, on_progress)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        streamed = len(device.lines) - start_lines
        print(f"lines streamed:      {streamed} (overflows {device.overflows}, "
              f"last progress {progress[0]})")
        print(f"lines per second:    {streamed / wall:.0f}")
        print(f"CPU us per line:     {cpu * 1e6 / streamed:.2f} (engine, bridge and emulator)")
        await session.disconnect()
    finally:
        pump.stop()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000))
