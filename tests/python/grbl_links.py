"""The controller on real links for the tests: `quillrace_tools.links`' pseudo-terminal and TCP
devices, serving a `GrblEmulator` unless given a device."""

from __future__ import annotations

from typing import Optional

from grbl_emulator import GrblEmulator
from quillrace_tools import links
from quillrace_tools.virtual import VirtualGrbl


class PtyDevice(links.PtyDevice):
    def __init__(self, device: Optional[VirtualGrbl] = None, directory: Optional[str] = None,
                 period: float = 0.005):
        super().__init__(device if device is not None else GrblEmulator(), directory, period)


class TcpDevice(links.TcpDevice):
    def __init__(self, device: Optional[VirtualGrbl] = None, port: int = 0,
                 period: float = 0.005):
        super().__init__(device if device is not None else GrblEmulator(), port, period)
