"""Serving a virtual controller: behind the extension's in-memory `MockTransport` (`MockPump`),
on a pseudo-terminal (`PtyDevice`: any serial host program can open it) and on a TCP port
(`TcpDevice`, on 127.0.0.1 by default).

Each link runs one pump thread that moves bytes between the link and the controller and ticks
it, so answers that take time come when they are due. The devices can be taken away
(`unplug()`) and brought back (`plug()`) to exercise link loss and reconnection:

- `PtyDevice.path` is a symbolic link to the current slave, the way a udev by-id name points at
  a USB adapter. Unplugging closes the master: the open port sees a hang-up (reads end, writes
  fail with EIO) and the link vanishes; plugging creates a new pseudo-terminal and points the
  link at it.
- `TcpDevice` serves one client at a time (a newer client replaces the older one, as a network
  bridge does). Unplugging closes the client (it reads the end of the stream) and the listener
  (connections are refused); plugging listens again on the same port.

A host opening the link is reported to the controller (`VirtualGrbl.host_opened()`), which
restarts then if it was made with `reset_on_open` (a board with DTR auto-reset) and otherwise
carries on (a bridge or a relay): on TCP when a client is accepted; on a pseudo-terminal when the
port goes from closed to open (for that the link does not hold the port open itself, so the
controller's output while no host has it open is lost, as a restarting board's is). The mock
transport tells no opens: behind it the controller never restarts by itself.

A controller's "drop" fault (`VirtualGrbl.inject("drop", ...)`) hangs the link up the same way:
the pseudo-terminal is unplugged, the TCP client is dropped (the listener stays), the mock
transport is set disconnected.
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

from .virtual import VirtualGrbl

__all__ = ["MockPump", "PtyDevice", "TcpDevice", "serve_mock", "serve_pty", "serve_tcp"]


class MockPump:
    """Plays a controller behind a `MockTransport`: a background thread takes what the host
    wrote (`take_new_sent`) and pushes the controller's replies (`push`).

    Use as a context manager, or call `start()` / `stop()`."""

    def __init__(self, mock, device: Optional[VirtualGrbl] = None, period: float = 0.002):
        self.mock = mock
        self.device = device if device is not None else VirtualGrbl()
        self.period = period
        self.writes: list[bytes] = []  # every chunk the host wrote, in order
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def start(self) -> "MockPump":
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, name="grbl-mock", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    close = stop

    def __enter__(self) -> "MockPump":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _run(self) -> None:
        while not self._stop.is_set():
            out = bytearray()
            for chunk in self.mock.take_new_sent():
                self.writes.append(chunk)
                out += self.device.feed(chunk)
            out += self.device.tick()
            if self.device.take_hangup():
                # The link drops as the line arrives: nothing more reaches the host.
                self.device.discard_output()
                out.clear()
                self.mock.set_connected(False)
            if out:
                self.mock.push(bytes(out))
            due = self.device.next_due()
            if due is not None:
                self._stop.wait(min(self.period, max(0.0, due - time.monotonic())))
            else:
                self._stop.wait(self.period)


class _Pump:
    """Moves bytes between one link and the controller. Subclasses supply the descriptors."""

    def __init__(self, device: Optional[VirtualGrbl], period: float):
        self.device = device if device is not None else VirtualGrbl()
        self.period = period
        self.received = bytearray()  # every byte the host sent, across connections
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        self._stop_r: Optional[int] = None
        self._stop_w: Optional[int] = None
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
        if self._thread is not threading.current_thread():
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
        stop_r = self._stop_r
        while True:
            self._out += self._check_open()
            rfds = [stop_r] + self._readables()
            wfds = self._writables() if self._out else []
            r, w, _ = select.select(rfds, wfds, [], self._timeout())
            if stop_r in r:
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
            if self.device.take_hangup() and self._hang_up():
                return

    # Subclass hooks: a host opening the link (the controller's replies to that), descriptors
    # to watch, reads/writes that never raise, and the hang-up (True when the pump thread must
    # end).
    def _check_open(self) -> bytes:
        return b""

    def _readables(self) -> list:
        raise NotImplementedError

    def _writables(self) -> list:
        raise NotImplementedError

    def _read(self, fd) -> bytes:
        raise NotImplementedError

    def _write(self, data: bytes) -> int:
        raise NotImplementedError

    def _hang_up(self) -> bool:
        raise NotImplementedError

    def take_received(self) -> bytes:
        with self._lock:
            data = bytes(self.received)
            self.received.clear()
            return data

    def close(self) -> None:
        self.unplug()

    def unplug(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        self.plug()
        return self

    def __exit__(self, *exc) -> None:
        self.unplug()


class PtyDevice(_Pump):
    """The controller on a pseudo-terminal; open `path` as the serial port."""

    def __init__(self, device: Optional[VirtualGrbl] = None, directory: Optional[str] = None,
                 period: float = 0.005):
        super().__init__(device, period)
        self._dir = directory or tempfile.mkdtemp(prefix="grbl-pty-")
        self.path = os.path.join(self._dir, "ttyGRBL")
        self._master: Optional[int] = None
        self._slave: Optional[int] = None
        self._fd_lock = threading.Lock()

    @property
    def slave_name(self) -> Optional[str]:
        return os.readlink(self.path) if os.path.islink(self.path) else None

    @property
    def plugged(self) -> bool:
        return self._master is not None

    def plug(self) -> "PtyDevice":
        assert self._master is None, "already plugged"
        self._stop_thread()  # the thread of a hung-up link has ended; release its pipe
        master, slave = pty.openpty()
        # Raw from the start: no echo, no CR/LF translation, every byte passed through. Holding
        # the slave open keeps the master readable while no host has the port open. A
        # controller that restarts when the port opens needs to see the opens: then the slave
        # is closed, and the master reports a hang-up while no host has the port open.
        tty.setraw(slave)
        os.set_blocking(master, False)
        name = os.ttyname(slave)
        self._host_open = False
        if self.device.reset_on_open:
            os.close(slave)
            slave = None
        self._master, self._slave = master, slave
        tmp = self.path + ".new"
        os.symlink(name, tmp)
        os.replace(tmp, self.path)
        self._start_thread("grbl-pty")
        return self

    def unplug(self) -> None:
        self._stop_thread()
        self._close_fds()

    def _close_fds(self) -> None:
        with self._fd_lock:
            if self._master is None:
                return
            if os.path.islink(self.path):
                os.unlink(self.path)
            os.close(self._master)
            if self._slave is not None:
                os.close(self._slave)
            self._master = self._slave = None

    def _hang_up(self) -> bool:
        self._close_fds()
        return True

    def _check_open(self) -> bytes:
        if self._slave is not None:
            return b""
        poller = select.poll()
        poller.register(self._master, select.POLLIN | select.POLLOUT)
        events = dict(poller.poll(0)).get(self._master, 0)
        was_open, self._host_open = self._host_open, not events & select.POLLHUP
        if self._host_open and not was_open:
            self._out.clear()
            return self.device.host_opened()
        return b""

    def _readables(self) -> list:
        return [self._master] if self._slave is not None or self._host_open else []

    def _writables(self) -> list:
        return [self._master] if self._slave is not None or self._host_open else []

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
    """The controller behind a TCP listener (127.0.0.1 by default); one client at a time."""

    def __init__(self, device: Optional[VirtualGrbl] = None, port: int = 0,
                 period: float = 0.005, host: str = "127.0.0.1"):
        super().__init__(device, period)
        self.host = host
        self.port = port
        self.connections = 0  # clients accepted so far
        self._listener: Optional[socket.socket] = None
        self._client: Optional[socket.socket] = None

    @property
    def plugged(self) -> bool:
        return self._listener is not None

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
            try:
                self._client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._client.close()
            self._client = None

    def _hang_up(self) -> bool:
        self._drop_client()
        self._out.clear()
        self.device.discard_output()
        return False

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
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._drop_client()
            self._out.clear()  # replies meant for the previous client never reach this one
            self.device.discard_output()
            self._client = conn
            self.connections += 1
            self._out += self.device.host_opened()
            return b""
        if self._client is None or fd != self._client.fileno():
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


def serve_mock(mock, controller: Optional[VirtualGrbl] = None) -> MockPump:
    """Serve `controller` (a new `VirtualGrbl` by default) behind a `MockTransport`; returns
    the running pump (`close()` it when done)."""
    return MockPump(mock, controller).start()


def serve_pty(controller: Optional[VirtualGrbl] = None,
              directory: Optional[str] = None) -> tuple[str, PtyDevice]:
    """Serve `controller` on a new pseudo-terminal; returns the path to open as the serial port
    (a stable symbolic link to the slave) and the handle (`close()` it when done)."""
    device = PtyDevice(controller, directory).plug()
    return device.path, device


def serve_tcp(controller: Optional[VirtualGrbl] = None, port: int = 0,
              host: str = "127.0.0.1") -> tuple[int, TcpDevice]:
    """Serve `controller` on a TCP port (0: any free one); returns the port and the handle
    (`close()` it when done)."""
    device = TcpDevice(controller, port, host=host).plug()
    return device.port, device
