"""Writes the sample engraving program bundled with quillrace_tools (the `demo` job):
    python3 scripts/make_sample_job.py > python/quillrace_tools/data/sample_engraving.gcode

A 60 mm badge for a diode laser in dynamic power mode (M4): a raster-engraved disc shaded from
its rim to its centre with a star left blank, a rose-curve outline, a rounded frame and a ring of
tick marks. Deterministic: running it again writes the same file."""

import math
import sys

SIZE = 60.0  # badge width and height, mm
CX = CY = SIZE / 2
R_DISC = 22.0  # raster-engraved disc
R_STAR = 15.0  # the star left blank inside it
ROW = 0.25  # raster row spacing, mm
PIXEL = 2.0  # raster segment length, mm (one power value each)
RASTER_FEED = 3000
LINE_FEED, LINE_POWER = 1200, 800


def f(v: float) -> str:
    """Coordinates as a CAM program writes them: up to three decimals, no trailing zeros."""
    text = f"{v:.3f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def in_star(x: float, y: float) -> bool:
    """Whether (x, y) lies inside the five-pointed star centred on the badge."""
    dx, dy = x - CX, y - CY
    d = math.hypot(dx, dy)
    if d == 0:
        return True
    sector = math.pi / 5
    a = (math.atan2(dy, dx) - math.pi / 2) % (2 * sector)
    t = abs(a - sector) / sector  # 1 at a tip, 0 at a notch
    inner = R_STAR * 0.42
    # The edge between a tip and its notch, as a straight line in polar form.
    tip = (R_STAR, 0.0)
    notch = (inner * math.cos(sector), inner * math.sin(sector))
    ang = (1 - t) * sector
    ux, uy = math.cos(ang), math.sin(ang)
    ex, ey = notch[0] - tip[0], notch[1] - tip[1]
    # Distance along (ux, uy) to the edge line through tip and notch.
    denom = ux * ey - uy * ex
    edge = (tip[0] * ey - tip[1] * ex) / denom if denom else R_STAR
    return d <= edge


def power_at(x: float, y: float) -> int:
    """Shading: darker towards the rim, blank inside the star."""
    if in_star(x, y):
        return 0
    r = math.hypot(x - CX, y - CY) / R_DISC
    return int(150 + 650 * r * r)


def raster(w) -> None:
    w(f"; pass 1: raster, {ROW} mm rows, {PIXEL} mm pixels, F{RASTER_FEED}\n")
    w(f"G1 F{RASTER_FEED}\n")
    y, row = CY - R_DISC + ROW / 2, 0
    while y < CY + R_DISC:
        half = math.sqrt(max(R_DISC**2 - (y - CY) ** 2, 0.0))
        x0, x1 = CX - half, CX + half
        n = max(1, math.ceil((x1 - x0) / PIXEL))
        xs = [x0 + (x1 - x0) * i / n for i in range(n + 1)]
        if row % 2:
            xs.reverse()
        w(f"G0 X{f(xs[0])} Y{f(y)}\n")
        last = None
        for a, b in zip(xs, xs[1:]):
            s = power_at((a + b) / 2, y)
            w(f"G1 X{f(b)} S{s}\n" if s != last else f"G1 X{f(b)}\n")
            last = s
        y += ROW
        row += 1


def rose(w) -> None:
    w(f"\n; pass 2: rose outline, S{LINE_POWER} F{LINE_FEED}\n")
    points = 720
    for i in range(points + 1):
        t = 2 * math.pi * i / points
        r = 26.0 + 1.5 * math.cos(7 * t)
        x, y = CX + r * math.cos(t), CY + r * math.sin(t)
        if i == 0:
            w(f"G0 X{f(x)} Y{f(y)}\n")
            w(f"G1 F{LINE_FEED} S{LINE_POWER}\n")
        else:
            w(f"G1 X{f(x)} Y{f(y)}\n")


def frame(w) -> None:
    w("\n; pass 3: rounded frame\n")
    rad, lo, hi = 3.0, 0.5, SIZE - 0.5
    corners = [(hi - rad, hi - rad, 0), (lo + rad, hi - rad, 90),
               (lo + rad, lo + rad, 180), (hi - rad, lo + rad, 270)]
    w(f"G0 X{f(hi)} Y{f(lo + rad)}\n")
    for cx, cy, a0 in corners:
        for k in range(0, 91, 5):
            a = math.radians(a0 + k)
            w(f"G1 X{f(cx + rad * math.cos(a))} Y{f(cy + rad * math.sin(a))}\n")
    w(f"G1 X{f(hi)} Y{f(lo + rad)}\n")


def ticks(w) -> None:
    w("\n; pass 4: tick marks every 6 degrees, long ones every 30\n")
    for k in range(60):
        a = math.radians(k * 6)
        r0, r1 = 22.6, (24.2 if k % 5 else 25.0)
        w(f"G0 X{f(CX + r0 * math.cos(a))} Y{f(CY + r0 * math.sin(a))}\n")
        w(f"G1 X{f(CX + r1 * math.cos(a))} Y{f(CY + r1 * math.sin(a))} S{LINE_POWER}\n")


def main(out) -> None:
    w = out.write
    w("; quillrace sample job: a 60 x 60 mm engraved badge\n")
    w("; machine: diode laser, GRBL 1.1 with laser mode on ($32=1)\n")
    w("G21 (millimetres)\nG90 (absolute)\nG17\nM4 S0 (dynamic power: off until moving)\n\n")
    raster(w)
    rose(w)
    frame(w)
    ticks(w)
    w("\nM5 (laser off)\nG0 X0 Y0\nM2\n")


if __name__ == "__main__":
    main(sys.stdout)
