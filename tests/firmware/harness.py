"""Real firmware in the loop: the simulators served on pseudo-terminals, a byte relay that audits
the firmware's receive buffer, and the endpoints the case table runs on.

- `Simulator` serves one firmware simulator (named by `GRBL_SIM` / `GRBLHAL_SIM`) on a
  pseudo-terminal from a scratch directory of its own (the simulators keep their settings in
  their working directory), through the shared folder's peers/serve-sim.sh or `SERVE_SIM`.
- `Relay` carries bytes between a host (the session under test, on a pseudo-terminal of the
  relay's own) and a device, and keeps the firmware's receive-buffer account on the way
  (`BufferAuditor`).
- `FirmwareEndpoint` and `VirtualEndpoint` give the case table one way to write bytes and read
  answers: the firmware in real time, the virtual controller on a simulated clock.
"""

from __future__ import annotations

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty
from collections import deque
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
# The serving script kept in the shared folder beside the repository.
DEFAULT_SERVE_SIM = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "peers",
                                                  "serve-sim.sh"))

# The targets: the environment variable naming the simulator, the receive buffer the firmware
# reports, and the simulator's options. grblHAL's runs in real time: as fast as possible
# (`-t 0`) its moves end short of their targets.
FIRMWARES = {
    "grbl": {"env": "GRBL_SIM", "rx_buffer": 128, "options": []},
    "grblhal": {"env": "GRBLHAL_SIM", "rx_buffer": 1024, "options": ["-t", "1"]},
}


def simulator_path(name: str) -> Optional[str]:
    """The simulator executable for `name` from its environment variable, or None."""
    path = os.environ.get(FIRMWARES[name]["env"], "")
    return path if path and os.access(path, os.X_OK) else None


def skip_reason(name: str) -> str:
    env = FIRMWARES[name]["env"]
    value = os.environ.get(env)
    if not value:
        return f"{env} is not set: name the {name} simulator executable to run this case"
    return f"{env}={value} is not an executable file"


def is_realtime(b: int) -> bool:
    return b in (0x3F, 0x21, 0x7E, 0x18) or b >= 0x80


def open_raw(path: str) -> int:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


class Simulator:
    """One firmware simulator served on a pseudo-terminal (`path`) until `stop()`."""

    def __init__(self, name: str, executable: Optional[str] = None, options=()):
        self.name = name
        self.executable = executable or simulator_path(name)
        if self.executable is None:
            raise RuntimeError(skip_reason(name))
        self.options = list(FIRMWARES[name]["options"]) + list(options)
        self.directory = tempfile.mkdtemp(prefix=f"{name}-sim-")
        self.path = os.path.join(self.directory, "tty")
        self._process: Optional[subprocess.Popen] = None

    def start(self, timeout: float = 10.0) -> "Simulator":
        serve = os.environ.get("SERVE_SIM", DEFAULT_SERVE_SIM)
        self._process = subprocess.Popen(
            [serve, self.executable, self.path] + self.options, cwd=self.directory,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.path):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the {self.name} simulator did not come up")
            time.sleep(0.01)
        return self

    def stop(self) -> None:
        p, self._process = self._process, None
        if p is not None and p.poll() is None:
            p.send_signal(signal.SIGTERM)  # serve-sim.sh ends the simulator with it
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class BufferAuditor:
    """The firmware's receive-buffer account as the bytes cross the relay: every non-realtime
    byte the host sends is in flight until the answer (`ok` or `error:N`) to its line comes
    back. A soft reset, an alarm or a banner empties the account (the firmware drops what it
    held). `peak` is the most ever in flight; `excess` lists every moment it passed `size`."""

    def __init__(self, size: int):
        self.size = size
        self.in_flight = 0
        self.peak = 0
        self.lines_sent = 0
        self.answers = 0
        self.excess: list[int] = []
        self._lines: deque = deque()  # sizes of the complete lines not yet answered
        self._partial = 0
        self._lock = threading.Lock()

    def host(self, data: bytes) -> None:
        with self._lock:
            for b in data:
                if is_realtime(b):
                    if b == 0x18:
                        self._clear()
                    continue
                self._partial += 1
                self.in_flight += 1
                if b in (0x0A, 0x0D):
                    self._lines.append(self._partial)
                    self._partial = 0
                    self.lines_sent += 1
                if self.in_flight > self.size:
                    self.excess.append(self.in_flight)
                self.peak = max(self.peak, self.in_flight)

    def device(self, line: str) -> None:
        with self._lock:
            if line == "ok" or line.startswith("error:"):
                self.answers += 1
                if self._lines:
                    self.in_flight -= self._lines.popleft()
            elif line.startswith("ALARM:") or line.lower().startswith("grbl"):
                self._clear()

    def _clear(self) -> None:
        self._lines.clear()
        self._partial = 0
        self.in_flight = 0


class Relay:
    """Carries bytes between a host and a device path, auditing the receive buffer. The host
    opens `path` (a pseudo-terminal of the relay's own) as its serial port."""

    def __init__(self, device_path: str, rx_buffer: int):
        self.auditor = BufferAuditor(rx_buffer)
        self.to_device = bytearray()
        self.to_host = bytearray()
        self.last_report = ""  # the newest status report that passed
        # While set, the device's bytes are kept back from the host (a controller that has not
        # answered yet, as a board still booting); they pass once it is cleared.
        self.hold_replies = threading.Event()
        self._device = open_raw(device_path)
        master, slave = pty.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        self._master, self._slave = master, slave
        self.path = os.ttyname(slave)
        self._stop_r, self._stop_w = os.pipe()
        self._text = bytearray()
        self._thread = threading.Thread(target=self._run, name="firmware-relay", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        outbound = {self._master: bytearray(), self._device: bytearray()}
        peer = {self._master: self._device, self._device: self._master}
        held = bytearray()
        while True:
            if held and not self.hold_replies.is_set():
                data, held = bytes(held), bytearray()
                self.to_host += data
                self._answers(data)
                outbound[self._master] += data
            wfds = [fd for fd, buf in outbound.items() if buf]
            r, w, _ = select.select([self._stop_r, self._master, self._device], wfds, [],
                                    0.05 if held else 0.5)
            if self._stop_r in r:
                return
            for fd in r:
                try:
                    data = os.read(fd, 4096)
                except (BlockingIOError, OSError):
                    continue
                if not data:
                    continue
                if fd == self._master:
                    self.to_device += data
                    self.auditor.host(data)
                elif self.hold_replies.is_set():
                    held += data
                    continue
                else:
                    self.to_host += data
                    self._answers(data)
                outbound[peer[fd]] += data
            for fd in w:
                try:
                    n = os.write(fd, bytes(outbound[fd]))
                except (BlockingIOError, OSError):
                    n = 0
                del outbound[fd][:n]

    def _answers(self, data: bytes) -> None:
        self._text += data
        *complete, rest = re.split(rb"\r?\n", bytes(self._text))
        self._text = bytearray(rest)
        for line in complete:
            text = line.decode("latin-1").strip()
            if text.startswith("<"):
                self.last_report = text
            self.auditor.device(text)

    def close(self) -> None:
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        for fd in (self._master, self._slave, self._device, self._stop_r, self._stop_w):
            os.close(fd)

    def __enter__(self) -> "Relay":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# ---- endpoints for the case table -------------------------------------------------------------


class Endpoint:
    """Bytes in, answer lines out. `read(done, timeout)` collects lines until `done(lines)`
    holds or the time-out passes; `pause(seconds)` lets time pass."""

    def write(self, data: bytes) -> None:
        raise NotImplementedError

    def read(self, done: Callable[[list], bool], timeout: float) -> list:
        raise NotImplementedError

    def pause(self, seconds: float) -> list:
        return self.read(lambda lines: False, seconds)

    def clock(self) -> float:
        return time.monotonic()


class LineSplitter:
    def __init__(self) -> None:
        self._rest = b""

    def feed(self, data: bytes) -> list:
        parts = (self._rest + data).split(b"\n")
        self._rest = parts.pop()
        return [p.rstrip(b"\r").decode("latin-1") for p in parts]


class FirmwareEndpoint(Endpoint):
    """A simulator's pseudo-terminal, read and written in real time."""

    def __init__(self, path: str):
        self.fd = open_raw(path)
        self._lines = LineSplitter()

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                select.select([], [self.fd], [], 0.1)
                continue
            view = view[n:]

    def read(self, done, timeout):
        got: list = []
        deadline = time.monotonic() + timeout
        while not done(got):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    got += self._lines.feed(os.read(self.fd, 4096))
                except BlockingIOError:
                    pass
        return got

    def close(self) -> None:
        os.close(self.fd)


class VirtualEndpoint(Endpoint):
    """The virtual controller on a simulated clock: reading advances time in small steps, so a
    case takes the controller's time, not the machine's."""

    def __init__(self, device):
        self.device = device
        self.now = 0.0
        self._lines = LineSplitter()
        self._pending: list = self._lines.feed(device.tick(now=0.0))  # the power-up greeting

    def write(self, data: bytes) -> None:
        self._pending += self._lines.feed(self.device.feed(data, now=self.now))

    def clock(self) -> float:
        return self.now

    def read(self, done, timeout):
        got, self._pending = self._pending, []
        end = self.now + timeout
        while not done(got) and self.now < end:
            # Straight to the controller's next event: nothing can arrive before it.
            due = self.device.next_due()
            self.now = end if due is None else min(end, max(due, self.now + 1e-6))
            got += self._lines.feed(self.device.tick(now=self.now))
        return got


def booted(lines: list) -> bool:
    return any(s.lower().startswith("grbl") for s in lines)


class FirmwareUnderTest:
    """A simulator started fresh, with an endpoint on its pseudo-terminal, once it has booted
    (the boot output is kept in `boot`)."""

    def __init__(self, name: str, options=()):
        self.sim = Simulator(name, options=options).start()
        try:
            self.endpoint = FirmwareEndpoint(self.sim.path)
            self.boot = self.endpoint.read(booted, 20.0)
            if not booted(self.boot):
                raise RuntimeError(f"the {name} simulator did not greet: {self.boot!r}")
        except BaseException:
            self.sim.stop()
            raise

    def close(self) -> None:
        self.endpoint.close()
        self.sim.stop()

    def __enter__(self) -> "FirmwareUnderTest":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
