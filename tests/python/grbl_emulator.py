"""The controller the tests play against: the shipped virtual controller (`quillrace_tools`),
with the timing the session tests assume unless a test asks for more: moves take no time, the
link carries bytes without a byte rate, a soft reset is instant, and bare "G1 X1" lines are
accepted before any feed rate is set (many session tests stream such lines), and no banner at
power-up (the tests start on a quiet wire)."""

from __future__ import annotations

import importlib.util
import os
import sys
from dataclasses import dataclass
from typing import Optional

if importlib.util.find_spec("quillrace_tools") is None:  # scripts that only add this directory
    sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..",
                                                     "python")))

from quillrace_tools import links  # noqa: E402
from quillrace_tools.virtual import (  # noqa: E402,F401
    BANNER, CYCLE_START, DEFAULT_SETTINGS, FEED_HOLD, JOG_CANCEL, OFFSET_NAMES, SAFETY_DOOR,
    SOFT_RESET, STATUS_QUERY, UNLOCK_MESSAGE, VERSION_LINE, WCS_NAMES, Overflow, ResetRecord,
    Selector, VirtualGrbl, WireAuditor, strip_line)


@dataclass
class GrblEmulator(VirtualGrbl):
    speedup: Optional[float] = None
    baudrate: Optional[int] = None
    reset_time: float = 0.0
    require_feed: bool = False
    power_up_banner: bool = False


def stiff(max_rate: float = 500.0) -> dict:
    """Settings of a machine that reaches any speed at once (accelerations of 10^9 mm/s²), with
    `max_rate` mm/min on every axis: its moves take their length over their feed rate."""
    settings = dict(DEFAULT_SETTINGS)
    for axis in range(3):
        settings[110 + axis] = f"{max_rate:.3f}"
        settings[120 + axis] = "1000000000.000"
    return settings


class MockPump(links.MockPump):
    """`quillrace_tools.links.MockPump` serving a `GrblEmulator` unless given a device."""

    def __init__(self, mock, device: Optional[VirtualGrbl] = None, period: float = 0.002):
        super().__init__(mock, device if device is not None else GrblEmulator(), period)
