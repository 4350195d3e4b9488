"""Single key presses from the terminal on standard input, while a job runs.

The terminal is put in cbreak mode (keys arrive one at a time and are not echoed; Ctrl-C still
raises SIGINT) and read from the event loop; `stop()` puts the terminal back as it was. Nothing
happens when standard input is not a terminal, or when this process is not in the terminal's
foreground (a job started with `&` must neither read the keys nor be stopped for touching the
terminal)."""

from __future__ import annotations

import asyncio
import os
import sys
from typing import Callable, Optional

try:
    import termios
    import tty
except ImportError:  # not a POSIX system: no keys
    termios = tty = None


class KeyReader:
    def __init__(self, on_key: Callable[[str], None], fd: Optional[int] = None):
        self.on_key = on_key
        self.fd = sys.stdin.fileno() if fd is None else fd
        self._saved = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None

    @staticmethod
    def usable(fd: int) -> bool:
        try:
            return termios is not None and os.isatty(fd) and os.tcgetpgrp(fd) == os.getpgrp()
        except OSError:
            return False

    def start(self) -> bool:
        """Starts reading keys; False when there is no terminal to read them from."""
        if not self.usable(self.fd):
            return False
        self._loop = asyncio.get_running_loop()
        self._saved = termios.tcgetattr(self.fd)
        tty.setcbreak(self.fd, termios.TCSANOW)
        self._loop.add_reader(self.fd, self._read)
        return True

    def stop(self) -> None:
        if self._saved is None:
            return
        self._loop.remove_reader(self.fd)
        try:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self._saved)
        except termios.error:  # the terminal is gone
            pass
        self._saved = None

    def _read(self) -> None:
        try:
            data = os.read(self.fd, 64)
        except OSError:
            data = b""
        if not data:  # the terminal hung up: no more keys
            self._loop.remove_reader(self.fd)
            return
        for key in data.decode("utf-8", "ignore"):
            self.on_key(key)
