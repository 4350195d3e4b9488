"""The test controller on a pseudo-terminal and on a loopback TCP port, driven by plain OS calls,
including taking the device away and bringing it back."""

import errno
import os
import select
import socket
import time
import tty

import pytest

from grbl_emulator import GrblEmulator
from grbl_links import PtyDevice, TcpDevice


def read_until(recv, marker: bytes, count: int = 1, limit: float = 5.0) -> bytes:
    got = b""
    end = time.monotonic() + limit
    while got.count(marker) < count:
        assert time.monotonic() < end, f"no {marker!r} in {got!r}"
        got += recv()
    return got


def open_port(path: str) -> int:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def pty_recv(fd):
    def recv() -> bytes:
        r, _, _ = select.select([fd], [], [], 0.1)
        return os.read(fd, 1024) if r else b""
    return recv


def test_pty_device_answers_raw_bytes_and_survives_unplug(tmp_path):
    dev = PtyDevice(GrblEmulator(service_time=0.01), directory=str(tmp_path))
    with dev:
        fd = open_port(dev.path)
        try:
            # CR passes untranslated, so "G0 X1\r\n" is two lines and earns two answers.
            # The lines take a service time each: their answers come from the pump's ticks.
            os.write(fd, b"$I\nG0 X1\r\n")
            got = read_until(pty_recv(fd), b"ok\r\n", count=3)
            assert got == b"[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\nok\r\nok\r\n"
            assert dev.take_received() == b"$I\nG0 X1\r\n"

            dev.unplug()
            # The open port sees the hang-up at once: readable, and reading gives the end of
            # the stream (or EIO, depending on the kernel).
            assert select.select([fd], [], [], 1.0)[0] == [fd]
            try:
                assert os.read(fd, 16) == b""
            except OSError as error:
                assert error.errno == errno.EIO
            with pytest.raises(OSError) as err:
                for _ in range(50):
                    os.write(fd, b"?")
                    time.sleep(0.01)
            assert err.value.errno == errno.EIO
            assert not os.path.exists(dev.path)
        finally:
            os.close(fd)

        dev.plug()  # the same controller comes back on a fresh pseudo-terminal
        fd = open_port(dev.path)
        try:
            os.write(fd, b"?")
            assert read_until(pty_recv(fd), b">\r\n").startswith(b"<Idle|MPos:1.000,0.000,0.000|")
        finally:
            os.close(fd)


def test_tcp_device_serves_one_client_and_refuses_while_unplugged():
    with TcpDevice() as dev:
        with socket.create_connection((dev.host, dev.port), timeout=5) as s:
            s.sendall(b"\xff$G\n")  # 0xFF is a realtime byte to the controller, not telnet IAC
            got = read_until(lambda: s.recv(1024), b"ok\r\n")
            assert got == b"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n"
            assert dev.device.realtime == [0xFF]

        # A connected host reads the end of the stream when the device goes away.
        s = socket.create_connection((dev.host, dev.port), timeout=5)
        s.sendall(b"?")
        read_until(lambda: s.recv(1024), b">")
        port = dev.port
        dev.unplug()
        assert s.recv(1024) == b""
        s.close()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((dev.host, port), timeout=5)

        dev.plug()
        assert dev.port == port
        with socket.create_connection((dev.host, port), timeout=5) as s:
            s.sendall(b"?")
            assert read_until(lambda: s.recv(1024), b">").startswith(b"<Idle|")
        assert dev.connections == 3


def tcp_recv(sock):
    def recv() -> bytes:
        r, _, _ = select.select([sock], [], [], 0.1)
        return sock.recv(1024) if r else b""
    return recv


class _PtyHost:
    def __init__(self, dev):
        self.fd = open_port(dev.path)
        self.recv = pty_recv(self.fd)

    def send(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)


class _TcpHost:
    def __init__(self, dev):
        self.sock = socket.create_connection((dev.host, dev.port), timeout=5)
        self.recv = tcp_recv(self.sock)

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("link,host", [(PtyDevice, _PtyHost), (TcpDevice, _TcpHost)])
@pytest.mark.parametrize("reset_on_open", [True, False])
def test_reopening_the_link_restarts_only_an_auto_reset_controller(tmp_path, link, host,
                                                                   reset_on_open):
    # A dwell holds two lines in the controller when the host goes away and comes back.
    device = GrblEmulator(reset_on_open=reset_on_open, reset_time=0.05)
    dev = link(device, directory=str(tmp_path)) if link is PtyDevice else link(device)
    with dev:
        first = host(dev)
        greeting = read_until(first.recv, BANNER_BYTES) if reset_on_open else b""
        assert greeting.count(BANNER_BYTES) == (1 if reset_on_open else 0)
        first.send(b"G4 P0.5\nG0 X2\n")
        read_until(lambda: bytes([0]) if len(device.lines) >= 2 else first.recv(), b"\0")
        first.close()
        time.sleep(0.05)
        second = host(dev)
        try:
            if reset_on_open:
                # Restarted on the open: everything it held is gone and never answered.
                got = read_until(second.recv, BANNER_BYTES)
                time.sleep(0.7)
                got += second.recv()
                assert b"ok" not in got and device.mpos == [0.0, 0.0, 0.0]
            else:
                # Still running: the old link's lines are answered on the new one.
                got = read_until(second.recv, b"ok\r\n", count=2)
                assert BANNER_BYTES not in got and device.mpos == [2.0, 0.0, 0.0]
        finally:
            second.close()


BANNER_BYTES = b"Grbl 1.1h ['$' for help]"
