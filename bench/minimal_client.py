"""The smallest sensible streaming host, the yardstick for the benchmark: one select loop,
character counting against a 128-byte receive buffer, nothing else (no status polls, no
progress, no error handling beyond counting the answers)."""

import os
import select
import tty

RX_SIZE = 128


def stream(path, program):
    """Streams the lines of `program` (str) to the controller on `path`; returns how many."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    os.set_blocking(fd, False)
    lines = [line.encode() + b"\n" for line in program.splitlines() if line.strip()]
    pending = []  # sizes of the lines sent and not yet acknowledged
    in_flight = 0
    sent = acked = 0
    rx = b""
    while acked < len(lines):
        batch = []
        while sent < len(lines) and in_flight + len(lines[sent]) <= RX_SIZE:
            batch.append(lines[sent])
            pending.append(len(lines[sent]))
            in_flight += len(lines[sent])
            sent += 1
        if batch:
            os.write(fd, b"".join(batch))
        select.select([fd], [], [])
        rx += os.read(fd, 4096)
        *answers, rx = rx.split(b"\n")
        for answer in answers:
            if answer.strip().startswith((b"ok", b"error")):
                in_flight -= pending.pop(0)
                acked += 1
    os.close(fd)
    return acked
