"""grblHAL in the loop: its simulator (named by `GRBLHAL_SIM`) or the virtual controller's
grblhal profile on a pseudo-terminal, and between the session and either one a relay that keeps
the firmware's account of its receive buffer from the bytes that pass.

The relay counts what the host has written and the device has not yet answered: every byte of a
line (realtime bytes excluded: the firmware takes them out of the stream at once) until the `ok`
or `error:` that answers the line goes back, in order. As answers reach the relay before they
reach the host, its count is never above what the device's buffer can hold at that moment when
the host counts right; a peak above the buffer's room means a byte the firmware could have
lost.
"""

from __future__ import annotations

import importlib.util
import os
import pty
import re
import select
import subprocess
import sys
import threading
import tty
from collections import deque
from typing import Optional

if importlib.util.find_spec("quillrace_tools") is None:  # the package from the source tree
    sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..",
                                                     "python")))

from quillrace_tools.links import PtyDevice  # noqa: E402
from quillrace_tools.virtual import VirtualGrbl  # noqa: E402

SIM_ENV = "GRBLHAL_SIM"
# Accelerations up from the simulator's 10 mm/s², so that a long job's moves take little time.
FAST_SETTINGS = ["$120=5000", "$121=5000", "$122=5000"]

_REALTIME = {ord("?"), ord("!"), ord("~"), 0x18}
_BUFFER_FIELD = re.compile(rb"\|Bf:(\d+),(\d+)")
_BANNER = re.compile(rb"^Grbl(?:HAL)? ")


class BufferAudit:
    """The device's receive buffer as the bytes passing the relay fill and empty it."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self._pending: deque = deque()  # sizes of the lines written and not yet answered
        self._partial = 0  # bytes of a line not yet complete
        self.in_flight = 0
        self.peak = 0
        self.lines = 0  # complete lines written
        self.answers = 0
        self.errors: list = []  # error and alarm lines
        self.unasked: list = []  # answers with no line of the host's to answer
        self.rx_free_max = 0  # the most free receive bytes a status report showed
        self.reports = 0
        self._rx = b""

    def restart_peak(self) -> None:
        """Counts the peak from now on (for one client of several)."""
        with self.lock:
            self.peak = self.in_flight

    def host_bytes(self, data: bytes) -> None:
        with self.lock:
            for b in data:
                if b in _REALTIME or b >= 0x80:
                    continue
                if b in (0x0A, 0x0D):
                    self._pending.append(self._partial + 1)
                    self._partial = 0
                    self.lines += 1
                else:
                    self._partial += 1
                self.in_flight += 1
                self.peak = max(self.peak, self.in_flight)

    def device_bytes(self, data: bytes) -> None:
        with self.lock:
            self._rx += data
            *complete, self._rx = self._rx.split(b"\n")
            for raw in complete:
                line = raw.strip(b"\r")
                if line == b"ok" or line.startswith(b"error:"):
                    if not self._pending:  # said unasked (grblHAL's error:7 at boot, say)
                        self.unasked.append(line.decode("latin-1"))
                        continue
                    self.in_flight -= self._pending.popleft()
                    self.answers += 1
                    if line.startswith(b"error:"):
                        self.errors.append(line.decode("latin-1"))
                elif line.startswith(b"ALARM:"):
                    self.errors.append(line.decode("latin-1"))
                elif _BANNER.match(line):  # a reset empties the buffer, unanswered
                    self._pending.clear()
                    self.in_flight = self._partial
                elif line.startswith(b"<"):
                    self.reports += 1
                    m = _BUFFER_FIELD.search(line)
                    if m:
                        self.rx_free_max = max(self.rx_free_max, int(m.group(2)))


class Relay:
    """A pseudo-terminal for the host (`path`), relayed to the device's descriptor `device_fd`
    through a `BufferAudit` (`audit`)."""

    def __init__(self, device_fd: int, directory: str) -> None:
        self.audit = BufferAudit()
        self._device = device_fd
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        self.path = os.path.join(directory, "ttyRelay")
        os.symlink(os.ttyname(self._slave), self.path)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name="hal-relay", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        fds = [self._master, self._device, self._stop_r]
        while True:
            ready, _, _ = select.select(fds, [], [])
            if self._stop_r in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    continue
                if fd == self._master:
                    self.audit.host_bytes(data)
                    _write_all(self._device, data)
                else:
                    self.audit.device_bytes(data)
                    _write_all(self._master, data)

    def close(self) -> None:
        os.write(self._stop_w, b"x")
        self._thread.join(5)
        for fd in (self._master, self._slave, self._stop_r, self._stop_w):
            os.close(fd)
        os.unlink(self.path)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
        except BlockingIOError:
            select.select([], [fd], [])
            continue
        view = view[n:]


class Simulator:
    """grblHAL's simulator on a pseudo-terminal, run from `directory` (where it keeps its
    settings) as fast as it can, or `speedup` times faster than real; `fd` is the device end."""

    def __init__(self, executable: str, directory: str, speedup: Optional[float] = None) -> None:
        master, slave = pty.openpty()
        tty.setraw(master)
        tty.setraw(slave)
        self.process = subprocess.Popen(
            [executable, "-n", "-s", os.devnull, "-b", os.devnull, "-t", f"{speedup or 0:g}"],
            stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, cwd=directory,
            start_new_session=True)
        os.close(slave)
        self.fd = master

    def close(self) -> None:
        self.process.kill()
        self.process.wait(10)
        os.close(self.fd)


class VirtualHal:
    """The virtual controller's grblhal profile on a pseudo-terminal; `fd` is the device end
    (the port opened as a host would); motion takes no time, or runs `speedup` times faster
    than real."""

    def __init__(self, directory: str, speedup: Optional[float] = None) -> None:
        self.controller = VirtualGrbl(profile="grblhal", speedup=speedup, baudrate=None)
        self.pty = PtyDevice(self.controller, directory=directory, period=0.001).plug()
        self.fd = os.open(self.pty.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def close(self) -> None:
        os.close(self.fd)
        self.pty.unplug()


class Target:
    """A grblHAL device behind an auditing relay: `kind` is "firmware" (the simulator) or
    "virtual" (the grblhal profile); open `path` as the serial port. Motion is as fast as the
    device can run it, or `speedup` times faster than real."""

    def __init__(self, kind: str, directory: str, speedup: Optional[float] = None) -> None:
        self.kind = kind
        self.device: Optional[object] = None
        if kind == "firmware":
            self.device = Simulator(os.environ[SIM_ENV], directory, speedup)
        else:
            self.device = VirtualHal(directory, speedup)
        self.relay = Relay(self.device.fd, directory)
        self.path = self.relay.path

    @property
    def audit(self) -> BufferAudit:
        return self.relay.audit

    def overflows(self) -> int:
        """The device's own count of lost bytes, where it keeps one (the virtual controller)."""
        if isinstance(self.device, VirtualHal):
            return self.device.controller.overflows
        return 0

    def describe(self) -> str:
        """What the relay saw, for a failure message."""
        a = self.audit
        alive = "" if not isinstance(self.device, Simulator) else (
            "; simulator running" if self.device.process.poll() is None
            else f"; simulator ended with {self.device.process.returncode}")
        return (f"{a.lines} lines written, {a.answers} answered, {a.in_flight} bytes in flight "
                f"(peak {a.peak}), {a.reports} status reports{alive}")

    def close(self) -> None:
        self.relay.close()
        self.device.close()


def job(lines: int) -> str:
    """A job of `lines` short moves, back and forth inside a 20 mm square."""
    out = ["G21 G90 G1 F6000"]
    for i in range(lines - 1):
        out.append(f"X{(i * 7) % 200 / 10:.1f} Y{(i * 3) % 200 / 10:.1f}")
    return "\n".join(out) + "\n"
