"""Bytes on the wire and job time, plain and in compact form, on GRBL 1.1h's simulator behind a
relay that paces both directions to 115200 baud (11,520 bytes/s).

    GRBL_SIM=/path/to/grbl_sim PYTHONPATH=build/dev/python python3 bench/compact_bench.py \
        [--jobs raster,vector,inches,offsets] [--raster-rows 40] [--raster-mm 15] \
        [--firmware grbl|grblhal]     (grblhal: GRBLHAL_SIM=/path/to/grblhal_sim)

Each job (tests/firmware/compact_jobs.py) runs through `GrblSession.run(wait_for_idle=True)`
three ways: plain, compact (coordinates rounded to the machine's steps) and compact with
merging; the time runs from run() to the machine stopped. Bytes are those the relay saw from the
host during the job, without the status queries. The simulator runs in real time (its clock is
the machine's); `sample` is there too, but its motion alone takes minutes. Prints a Markdown
table.
"""

import argparse
import asyncio
import os
import pty
import select
import sys
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "firmware"))

import compact_jobs as jobs  # noqa: E402
from harness import Simulator  # noqa: E402

RATE = 11520.0  # bytes per second at 115200 baud, 8N1


class PacedRelay:
    """A pseudo-terminal for the host (`path`) relayed to the device at `device_path`, each
    direction paced to RATE bytes per second. `job_bytes` counts the host's bytes other than
    status queries."""

    def __init__(self, device_path, directory):
        self.device = os.open(device_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.device)
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.path.join(directory, "ttyPaced")
        os.symlink(os.ttyname(self.slave), self.path)
        self.job_bytes = 0
        self.stop = False
        self.threads = [threading.Thread(target=self.pump, args=(self.master, self.device, True),
                                         daemon=True),
                        threading.Thread(target=self.pump, args=(self.device, self.master, False),
                                         daemon=True)]
        for t in self.threads:
            t.start()

    def pump(self, src, dst, from_host):
        next_free = time.monotonic()
        while not self.stop:
            ready, _, _ = select.select([src], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(src, 4096)
            except OSError:
                return
            if from_host:
                self.job_bytes += len(data) - data.count(b"?")
            # Sixteen bytes at a time, each slice leaving when the link has carried the last.
            for i in range(0, len(data), 16):
                piece = data[i:i + 16]
                now = time.monotonic()
                if next_free > now:
                    time.sleep(next_free - now)
                next_free = max(next_free, now) + len(piece) / RATE
                view = memoryview(piece)
                while view:
                    view = view[os.write(dst, view):]

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join(2)
        for fd in (self.master, self.slave, self.device):
            os.close(fd)
        os.unlink(self.path)


async def connect(path):
    import quillrace

    ready = asyncio.Event()

    def on_event(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            ready.set()

    # A simulator on a busy machine answers status queries late: ask every 0.25 s, and give
    # it a minute before calling it gone.
    session = quillrace.grbl.GrblSession({"port": path, "baudrate": 115200,
                                          "status_poll_interval": 0.25,
                                          "unanswered_poll_limit": 240},
                                         event_callback=on_event)
    await session.connect()
    await asyncio.wait_for(ready.wait(), 30)
    return session


async def measure(relay, names, programs):
    session = await connect(relay.path)
    try:
        for line in jobs.SETTINGS:
            await session.execute_command(line)
        rows = []
        for name in names:
            text = programs[name]
            figures = {}
            for mode, options in (("plain", None),
                                  ("compact", {"steps_per_mm": jobs.STEPS,
                                               "offsets": jobs.OFFSETS}),
                                  ("merged", {"steps_per_mm": jobs.STEPS,
                                              "offsets": jobs.OFFSETS, "merge": True})):
                before = relay.job_bytes
                start = time.monotonic()
                await session.run(text, wait_for_idle=True, compact=options)
                figures[mode] = (relay.job_bytes - before, time.monotonic() - start)
                print(f"{name} {mode}: {figures[mode][0]} bytes, {figures[mode][1]:.2f} s",
                      file=sys.stderr, flush=True)
            rows.append((name, len(text.splitlines()), figures))
        return rows
    finally:
        await session.disconnect()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", default="raster,vector,inches,offsets")
    ap.add_argument("--raster-rows", type=int, default=40)
    ap.add_argument("--raster-mm", type=float, default=15.0)
    ap.add_argument("--firmware", choices=("grbl", "grblhal"), default="grbl")
    args = ap.parse_args()
    names = args.jobs.split(",")
    programs = {n: (jobs.raster(args.raster_mm, args.raster_rows) if n == "raster"
                    else jobs.JOBS[n]()) for n in names}
    with Simulator(args.firmware, options=["-t", "1"]) as sim:
        relay = PacedRelay(sim.path, sim.directory)
        try:
            rows = asyncio.run(measure(relay, names, programs))
        finally:
            relay.close()
    print("| job | lines | plain: bytes, s | compact: bytes (ratio), s (speed-up) "
          "| merged: bytes (ratio), s (speed-up) |")
    print("|---|---|---|---|---|")
    for name, lines, f in rows:
        pb, pt = f["plain"]
        cells = [f"{f[m][0]} ({f[m][0] / pb:.2f}x), {f[m][1]:.1f} ({pt / f[m][1]:.2f}x)"
                 for m in ("compact", "merged")]
        print(f"| {name} | {lines} | {pb}, {pt:.1f} | {cells[0]} | {cells[1]} |")


if __name__ == "__main__":
    main()
