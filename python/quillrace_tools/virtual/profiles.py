"""What the virtual controller says about itself and keeps, per profile ("grbl": GRBL 1.1h,
"grblhal"): its banners, `$I` and help lines, buffer sizes, default settings, the names of its
coordinate offsets, and numbers printed as the firmware prints them."""

from __future__ import annotations

from decimal import ROUND_HALF_UP, Decimal


BANNER = "Grbl 1.1h ['$' for help]"
VERSION_LINE = "[VER:1.1h.20190830:]"
UNLOCK_MESSAGE = "[MSG:'$H'|'$X' to unlock]"
HELP_LINE = "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]"


# The grblHAL profile (`VirtualGrbl(profile="grblhal")`), as its simulator answers: its banner,
# its `$I` lines (GRBL's protocol level with the build date, an option report with a `+` and
# more fields, then lines of its own), a receive buffer stated as 1024 bytes that holds 1023,
# 100 planner blocks, buffer data on by default, and its status fields (`A:` and `TLR:` beside
# the overrides; the full report, 0x87, adds `WCS:`, `FW:` and more).
HAL_BANNER = "GrblHAL 1.1f ['$' or '$HELP' for help]"
HAL_VERSION_LINE = "[VER:1.1f.20260817:]"
HAL_INFO_LINES = ["[AXS:3:XYZ]", "[NEWOPT:ENUMS,RT+,TC,SED]", "[FIRMWARE:grblHAL]",
                  "[SIGNALS:D]", "[NVS STORAGE:*EEPROM]", "[DRIVER:Simulator]",
                  "[DRIVER VERSION:260324]"]
HAL_RX_BUFFER_SIZE = 1023  # bytes the buffer holds; `$I` states 1024
HAL_PLANNER_BLOCKS = 100
FULL_STATUS_REPORT = 0x87  # grblHAL: a status report with every field
PROFILES = ("grbl", "grblhal")


DEFAULT_SETTINGS = {
    0: "10", 1: "25", 2: "0", 3: "0", 4: "0", 5: "0", 6: "0", 10: "1", 11: "0.010",
    12: "0.002", 13: "0", 20: "0", 21: "0", 22: "0", 23: "0", 24: "25.000", 25: "500.000",
    26: "250", 27: "1.000", 30: "1000", 31: "0", 32: "0", 100: "250.000", 101: "250.000",
    102: "250.000", 110: "500.000", 111: "500.000", 112: "500.000", 120: "10.000",
    121: "10.000", 122: "10.000", 130: "200.000", 131: "200.000", 132: "200.000",
}
# Settings the firmware stores as whole numbers; the others print with three decimals.
INTEGER_SETTINGS = {0, 1, 2, 3, 4, 5, 6, 10, 13, 20, 21, 22, 23, 26, 30, 31, 32}


OFFSET_NAMES = ["G54", "G55", "G56", "G57", "G58", "G59", "G28", "G30", "G92"]
WCS_NAMES = OFFSET_NAMES[:6]


def fmt(v: float) -> str:
    return f"{v:.3f}"


def fixed(v: float, decimals: int) -> str:
    """A number as the firmware prints it: rounded half away from zero, `decimals` places."""
    text = str(Decimal(repr(abs(v))).quantize(Decimal(1).scaleb(-decimals), ROUND_HALF_UP))
    return "-" + text if v < 0 else text
