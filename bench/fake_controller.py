"""Fake GRBL controllers on pseudo-terminals for the streaming benchmark, run as a process of
their own so that their CPU is not counted with the host's.

    python3 bench/fake_controller.py [--count K] [--paced]

Prints one pseudo-terminal path per line (open it as a serial port), then serves until its
standard input closes. Each controller answers `?` with an Idle status report, Ctrl-X with the
welcome banner, `$I` with its version and option lines (a 128-byte receive buffer) and every
other line with `ok`.

The fast kind answers at once. The paced kind answers like a controller on a 115200-baud link:
a line is taken only once its bytes have crossed the wire (10 bits a byte), and acknowledged
only once its block finds room in a 15-block planner whose blocks take BLOCK_MS each to run.
Both count bytes beyond the 128-byte receive buffer, and report them on standard error.
"""

import argparse
import heapq
import os
import select
import sys
import time
import tty

RX_SIZE = 128
BAUD = 115200
PLANNER_BLOCKS = 15
STATUS = b"<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n"
BANNER = b"\r\nGrbl 1.1h ['$' for help]\r\n"
INFO = b"[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n"


class Controller:
    def __init__(self, fd, paced, block_s):
        self.fd, self.paced, self.block_s = fd, paced, block_s
        self.line = bytearray()
        self.held = 0            # bytes in the receive buffer (paced: not yet taken)
        self.wire_free = 0.0     # when the wire is free for the next byte
        self.planner = []        # end times of the blocks in the planner
        self.arrivals = []       # (time its last byte arrives, size, line), paced only
        self.overflows = 0
        self.out = bytearray()

    def feed(self, data, now):
        for b in data:
            if b == 0x3F:  # '?'
                self.out += STATUS
            elif b == 0x18:
                self.out += BANNER
                self.line.clear()
            elif b >= 0x80 or b in (0x21, 0x7E):
                pass
            elif b == 0x0A:
                line = bytes(self.line)
                self.line.clear()
                size = len(line) + 1
                if self.paced:
                    self.held += size
                    if self.held > RX_SIZE:
                        self.overflows += 1
                    self.wire_free = max(self.wire_free, now) + size * 10 / BAUD
                    heapq.heappush(self.arrivals, (self.wire_free, size, line))
                else:
                    self.answer(line)
            elif b != 0x0D:
                self.line.append(b)
                if not self.paced and len(self.line) >= RX_SIZE:
                    self.overflows += 1

    def answer(self, line):
        self.out += INFO if line == b"$I" else b"ok\r\n"

    def due(self, now):
        """Paced: take the lines whose bytes have arrived while the planner has room."""
        while self.planner and self.planner[0] <= now:
            heapq.heappop(self.planner)
        while self.arrivals and self.arrivals[0][0] <= now and len(self.planner) < PLANNER_BLOCKS:
            _, size, line = heapq.heappop(self.arrivals)
            self.held -= size
            if line.startswith(b"$"):
                self.answer(line)
                continue
            start = max([now] + self.planner[-1:])
            self.planner.append(start + self.block_s)
            self.answer(line)

    def next_time(self):
        times = []
        if self.arrivals:
            if len(self.planner) < PLANNER_BLOCKS:
                times.append(self.arrivals[0][0])
            else:
                times.append(self.planner[0])
        return min(times) if times else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--paced", action="store_true")
    ap.add_argument("--block-ms", type=float, default=2.0)
    args = ap.parse_args()

    controllers = {}
    for _ in range(args.count):
        master, slave = os.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        c = Controller(master, args.paced, args.block_ms / 1000)
        c.slave = slave  # kept open so a closing host never hangs the master up
        controllers[master] = c
        print(os.ttyname(slave), flush=True)

    stdin = sys.stdin.fileno()
    order = list(controllers.values())
    while True:
        # Served in turn from a rotating start, so that no controller is always the first
        # (a fixed order would hand the first hosts their answers first every round).
        order.append(order.pop(0))
        now = time.monotonic()
        timeout = None
        for c in controllers.values():
            t = c.next_time()
            if t is not None:
                timeout = max(0.0, t - now) if timeout is None else min(timeout, max(0.0, t - now))
        writers = [fd for fd, c in controllers.items() if c.out]
        readable, writable, _ = select.select([stdin, *controllers], writers, [], timeout)
        now = time.monotonic()
        if stdin in readable and not os.read(stdin, 4096):
            break
        for c in order:
            if c.fd not in readable:
                continue
            try:
                data = os.read(c.fd, 4096)
            except (BlockingIOError, OSError):
                continue
            c.feed(data, now)
        for c in order:
            if c.paced:
                c.due(now)
            if c.out:
                try:
                    n = os.write(c.fd, c.out)
                    del c.out[:n]
                except BlockingIOError:
                    pass
    lost = sum(c.overflows for c in controllers.values())
    if lost:
        print(f"fake controller: {lost} receive-buffer overflows", file=sys.stderr)


if __name__ == "__main__":
    main()
