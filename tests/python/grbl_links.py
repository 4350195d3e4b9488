"""The test controller on real links: a `GrblEmulator` behind a pseudo-terminal (the serial
transport opens its slave side as a port) or behind a loopback TCP listener (the telnet
transport connects to it).

Both adapters run one pump thread that moves bytes between the link and the emulator core and
ticks it, so lines with a service time are answered when they are due. Both can take the device
away (`unplug()`) and bring it back (`plug()`) to exercise link loss and reconnection:

- `PtyDevice.path` is a symbolic link to the current slave, the way a udev by-id name points
  at a USB adapter: unplugging closes the master (the open slave starts failing with EIO and the
  link vanishes), plugging creates a new pseudo-terminal and points the link at it.
- `TcpDevice` listens on 127.0.0.1 only. Unplugging drops the client and closes the listener
  (connections are refused); plugging listens again on the same port.

Use either as a context manager, or call `plug()` / `unplug()` yourself.
"""

from __future__ import annotations

import os
import pty
import select
import socket
import tempfile
import threading
import time
import tty
from typing import Optional

from grbl_emulator import GrblEmulator


class _Pump:
    """Moves bytes between one link and the emulator. Subclasses supply the descriptors."""

    def __init__(self, device: Optional[GrblEmulator], period: float):
        self.device = device if device is not None else GrblEmulator()
        self.period = period
        self.received = bytearray()  # every byte the host sent, across connections
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        self._stop_r, self._stop_w = None, None
        self._out = bytearray()

    # ---- thread ------------------------------------------------------------------------------

    def _start_thread(self, name: str) -> None:
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _stop_thread(self) -> None:
        if self._thread is None:
            return
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        assert not self._thread.is_alive(), "link pump did not stop"
        self._thread = None
        os.close(self._stop_r)
        os.close(self._stop_w)

    def _timeout(self) -> float:
        due = self.device.next_due()
        if due is None:
            return self.period
        return min(self.period, max(0.0, due - time.monotonic()))

    def _run(self) -> None:
        self._out = bytearray()  # replies not yet taken by the link
        while True:
            rfds = [self._stop_r] + self._readables()
            wfds = self._writables() if self._out else []
            r, w, _ = select.select(rfds, wfds, [], self._timeout())
            if self._stop_r in r:
                return
            for fd in r:
                data = self._read(fd)
                if data:
                    with self._lock:
                        self.received += data
                    self._out += self.device.feed(data)
            self._out += self.device.tick()
            if self._out and w:
                del self._out[:self._write(bytes(self._out))]

    # Subclass hooks: descriptors to watch, and reads/writes that never raise.
    def _readables(self) -> list:
        raise NotImplementedError

    def _writables(self) -> list:
        raise NotImplementedError

    def _read(self, fd) -> bytes:
        raise NotImplementedError

    def _write(self, data: bytes) -> int:
        raise NotImplementedError

    def take_received(self) -> bytes:
        with self._lock:
            data = bytes(self.received)
            self.received.clear()
            return data

    def __enter__(self):
        self.plug()
        return self

    def __exit__(self, *exc) -> None:
        self.unplug()


class PtyDevice(_Pump):
    """The emulator on a pseudo-terminal; open `path` as the serial port."""

    def __init__(self, device: Optional[GrblEmulator] = None, directory: Optional[str] = None,
                 period: float = 0.005):
        super().__init__(device, period)
        self._dir = directory or tempfile.mkdtemp(prefix="grbl-pty-")
        self.path = os.path.join(self._dir, "ttyGRBL")
        self._master: Optional[int] = None
        self._slave: Optional[int] = None

    @property
    def slave_name(self) -> Optional[str]:
        return os.readlink(self.path) if os.path.islink(self.path) else None

    def plug(self) -> "PtyDevice":
        assert self._master is None, "already plugged"
        master, slave = pty.openpty()
        # Raw from the start: no echo, no CR/LF translation, every byte passed through. Holding
        # the slave open keeps the master readable while no host has the port open.
        tty.setraw(slave)
        os.set_blocking(master, False)
        self._master, self._slave = master, slave
        tmp = self.path + ".new"
        os.symlink(os.ttyname(slave), tmp)
        os.replace(tmp, self.path)
        self._start_thread("grbl-pty")
        return self

    def unplug(self) -> None:
        if self._master is None:
            return
        self._stop_thread()
        if os.path.islink(self.path):
            os.unlink(self.path)
        os.close(self._master)
        os.close(self._slave)
        self._master = self._slave = None

    def _readables(self) -> list:
        return [self._master]

    def _writables(self) -> list:
        return [self._master]

    def _read(self, fd) -> bytes:
        try:
            return os.read(fd, 4096)
        except (BlockingIOError, OSError):
            return b""

    def _write(self, data: bytes) -> int:
        try:
            return os.write(self._master, data)
        except (BlockingIOError, OSError):
            return 0


class TcpDevice(_Pump):
    """The emulator behind a TCP listener on 127.0.0.1; one client at a time (a newer client
    replaces the older one, as a network bridge does)."""

    def __init__(self, device: Optional[GrblEmulator] = None, port: int = 0,
                 period: float = 0.005):
        super().__init__(device, period)
        self.host = "127.0.0.1"
        self.port = port
        self.connections = 0  # clients accepted so far
        self._listener: Optional[socket.socket] = None
        self._client: Optional[socket.socket] = None

    def plug(self) -> "TcpDevice":
        assert self._listener is None, "already plugged"
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind((self.host, self.port))
        lst.listen(4)
        lst.setblocking(False)
        self.port = lst.getsockname()[1]
        self._listener = lst
        self._start_thread("grbl-tcp")
        return self

    def unplug(self) -> None:
        if self._listener is None:
            return
        self._stop_thread()
        self._drop_client()
        self._listener.close()
        self._listener = None

    def drop_client(self) -> None:
        """Close the current connection but keep listening."""
        self._stop_thread()
        self._drop_client()
        self._start_thread("grbl-tcp")

    def _drop_client(self) -> None:
        if self._client is not None:
            self._client.close()
            self._client = None

    def _readables(self) -> list:
        fds = [self._listener.fileno()]
        if self._client is not None:
            fds.append(self._client.fileno())
        return fds

    def _writables(self) -> list:
        return [self._client.fileno()] if self._client is not None else []

    def _read(self, fd) -> bytes:
        if fd == self._listener.fileno():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return b""
            conn.setblocking(False)
            self._drop_client()
            self._out.clear()  # replies meant for the previous client never reach this one
            self._client = conn
            self.connections += 1
            return b""
        try:
            data = self._client.recv(4096)
        except (BlockingIOError, OSError):
            return b""
        if not data:  # the host closed its end
            self._drop_client()
        return data

    def _write(self, data: bytes) -> int:
        if self._client is None:
            return len(data)  # nobody to hear it: the bytes are lost, as on a dead link
        try:
            return self._client.send(data)
        except BlockingIOError:
            return 0
        except OSError:
            self._drop_client()
            return len(data)
