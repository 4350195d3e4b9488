"""`quillrace preview FILE`: a top view of a program's toolpath, as PNG (drawn with Pillow, the
`preview` extra) or SVG (written as text, for a browser).

Millimetres, Y up, with the work origin, a grid, rapids dashed and cuts solid, the power in
force (S under M3/M4) as the darkness of a cut, arcs drawn as arcs, and the job's bounding box
with its size. Given the machine's travel (`--travel`, or read from the machine), the travel is
drawn around the job where it sits in work coordinates, and the moves that leave it are red.

The program is read twice, as a stream: once for its extents (the scale), once to draw. Runs of
moves of one style go to the drawing as one polyline, so nothing grows with the number of moves
but the picture itself.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Callable, Iterable, Optional

from .gcode_model import Travel, Walk, arc_sweep, walk

WIDTH, HEIGHT = 1400, 1050  # the largest picture, pixels
MARGIN = 60  # pixels around the drawing, for the labels
HEADER = 95  # pixels above it, for the title lines
LEVELS = 8  # shades of power
DASH, GAP = 7.0, 5.0  # pixels of a rapid's dashes

WHITE = (255, 255, 255)
GRID = (226, 230, 236)
GRID_MAJOR = (196, 204, 214)
AXIS = (90, 140, 90)
TRAVEL = (40, 110, 200)
BOX = (220, 130, 0)
RAPID = (80, 130, 230)
RED = (215, 30, 30)
TEXT = (30, 30, 30)


def need_pillow():
    try:
        from PIL import Image, ImageDraw, ImageFont  # noqa: F401
    except ImportError:
        raise RuntimeError("a PNG preview needs Pillow: pip install 'quillrace[preview]' (or "
                           "pip install pillow), or write an SVG instead (-o job.svg)") from None
    return Image, ImageDraw, ImageFont


@dataclass
class View:
    """Millimetres to pixels: the area shown (x0..x1, y0..y1 in mm) fitted into the picture."""

    x0: float
    y0: float
    x1: float
    y1: float
    scale: float  # pixels per mm
    width: int
    height: int

    @classmethod
    def fit(cls, x0: float, y0: float, x1: float, y1: float) -> "View":
        w, h = max(x1 - x0, 1e-3), max(y1 - y0, 1e-3)
        pad = 0.04 * max(w, h)
        x0, x1, y0, y1 = x0 - pad, x1 + pad, y0 - pad, y1 + pad
        w, h = x1 - x0, y1 - y0
        scale = min((WIDTH - 2 * MARGIN) / w, (HEIGHT - 2 * MARGIN - HEADER) / h)
        return cls(x0, y0, x1, y1, scale, int(w * scale) + 2 * MARGIN,
                   int(h * scale) + 2 * MARGIN + HEADER)

    def px(self, x: float, y: float) -> tuple:
        return (MARGIN + (x - self.x0) * self.scale,
                self.height - MARGIN - (y - self.y0) * self.scale)


def grid_step(span: float) -> float:
    """A round grid spacing (1, 2 or 5 times a power of ten) giving 8 to 20 lines."""
    raw = span / 12
    base = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    for k in (1, 2, 5, 10):
        if base * k >= raw:
            return base * k
    return base * 10


def _num(v: float) -> str:
    return f"{v:.3f}".rstrip("0").rstrip(".") if abs(v) < 1e6 else f"{v:.0f}"


# ---- the two back ends ------------------------------------------------------------------------


class _Canvas:
    """Runs of moves of one style joined into polylines, handed to the back end."""

    def __init__(self, view: View, travel: Optional[Travel], full_power: float):
        self.view = view
        self.travel = travel
        self.full = full_power if full_power > 0 else 1.0
        self.key = None
        self.points: list = []
        self.red_moves = 0

    def _leaves(self, points) -> bool:
        t = self.travel
        if t is None:
            return False
        return any(t.leaves(a, p[a]) for p in points for a in (0, 1, 2) if len(p) > a)

    def move(self, number, rapid, start, end, power, arc) -> None:
        pts = [start, end]
        if arc is not None:
            pts = self.arc_points(start, end, arc)
        out = self.travel is not None and self._leaves((start, end))
        if out:
            self.red_moves += 1
        if rapid:
            key = ("rapid", out)
        else:
            key = ("cut", out, min(LEVELS - 1, int(LEVELS * power / self.full)))
        if key != self.key or self.points[-1] != (start[0], start[1]):
            self.flush()
            self.key = key
            self.points = [(start[0], start[1])]
        self.points.extend((p[0], p[1]) for p in pts[1:])
        if rapid:
            self.flush()

    def arc_points(self, start, end, arc) -> list:
        cx, cy, cw = arc
        r, a0, sweep = arc_sweep(start, end, cx, cy, cw)
        # Chords within a quarter of a pixel of the circle.
        rp = max(r * self.view.scale, 1e-6)
        step = 2 * math.acos(max(-1.0, 1 - 0.25 / rp)) if rp > 0.25 else math.pi / 2
        n = max(2, min(2000, int(abs(sweep) / max(step, 1e-4)) + 1))
        pts = [start]
        for k in range(1, n):
            a = a0 + sweep * k / n
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
        pts.append(end)
        return pts

    def flush(self) -> None:
        if self.key is not None and len(self.points) > 1:
            self.draw(self.key, self.points)
        self.key, self.points = None, []

    def color(self, key) -> tuple:
        if key[1]:
            return RED
        if key[0] == "rapid":
            return RAPID
        # Power as darkness: a cut without power stays a light grey.
        g = int(200 - 200 * key[2] / (LEVELS - 1))
        return (g, g, g)

    def draw(self, key, points) -> None:
        raise NotImplementedError


class _Png(_Canvas):
    def __init__(self, view: View, travel: Optional[Travel], full_power: float):
        super().__init__(view, travel, full_power)
        Image, ImageDraw, ImageFont = need_pillow()
        self.image = Image.new("RGB", (view.width, view.height), WHITE)
        self.d = ImageDraw.Draw(self.image)
        try:
            self.font = ImageFont.load_default(size=15)
            self.small = ImageFont.load_default(size=12)
        except TypeError:  # an older Pillow: its one bitmap font
            self.font = self.small = ImageFont.load_default()
        self.width = max(1, int(round(view.scale * 0.15))) if view.scale > 8 else 1

    def line(self, pts, color, width=1) -> None:
        self.d.line([self.view.px(x, y) for x, y in pts], fill=color, width=width)

    def dashed(self, a, b, color, width=1) -> None:
        (x0, y0), (x1, y1) = self.view.px(*a), self.view.px(*b)
        length = math.hypot(x1 - x0, y1 - y0)
        if length < 1e-9:
            return
        ux, uy = (x1 - x0) / length, (y1 - y0) / length
        s = 0.0
        while s < length:
            e = min(s + DASH, length)
            self.d.line([(x0 + ux * s, y0 + uy * s), (x0 + ux * e, y0 + uy * e)], fill=color,
                        width=width)
            s += DASH + GAP

    def rect(self, lo, hi, color, width=2, dashed=False) -> None:
        corners = [(lo[0], lo[1]), (hi[0], lo[1]), (hi[0], hi[1]), (lo[0], hi[1]), (lo[0], lo[1])]
        if dashed:
            for a, b in zip(corners, corners[1:]):
                self.dashed(a, b, color, width)
        else:
            self.line(corners, color, width)

    def text(self, xy, text, color=TEXT, small=False, anchor="la") -> None:
        self.d.text(xy, text, fill=color, font=self.small if small else self.font, anchor=anchor)

    def draw(self, key, points) -> None:
        color = self.color(key)
        if key[0] == "rapid":
            for a, b in zip(points, points[1:]):
                self.dashed(a, b, color)
        else:
            self.line(points, color, self.width)

    def save(self, path: str) -> None:
        self.image.save(path, "PNG", optimize=False)


class _Svg(_Canvas):
    """SVG in millimetres (Y flipped so that it points up), written as it is drawn."""

    def __init__(self, view: View, travel: Optional[Travel], full_power: float, out):
        super().__init__(view, travel, full_power)
        self.out = out
        self.stroke = 1.0 / view.scale  # one pixel of the PNG
        v = view
        pad = MARGIN / v.scale
        top = HEADER / v.scale
        self.out.write(
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{v.width}" height="{v.height}" '
            f'viewBox="{_num(v.x0 - pad)} {_num(-v.y1 - pad - top)} '
            f'{_num(v.x1 - v.x0 + 2 * pad)} {_num(v.y1 - v.y0 + 2 * pad + top)}">\n'
            f'<rect x="{_num(v.x0 - pad)}" y="{_num(-v.y1 - pad - top)}" width="100%" '
            f'height="100%" fill="white"/>\n')

    def _d(self, points) -> str:
        return "M" + " L".join(f"{_num(x)} {_num(-y)}" for x, y in points)

    def line(self, pts, color, width=1, dash=False) -> None:
        extra = f' stroke-dasharray="{_num(DASH * self.stroke)} {_num(GAP * self.stroke)}"' \
            if dash else ""
        self.out.write(f'<path d="{self._d(pts)}" fill="none" stroke="rgb{color}" '
                       f'stroke-width="{_num(width * self.stroke)}"{extra}/>\n')

    def rect(self, lo, hi, color, width=2, dashed=False) -> None:
        self.line([(lo[0], lo[1]), (hi[0], lo[1]), (hi[0], hi[1]), (lo[0], hi[1]),
                   (lo[0], lo[1])], color, width, dashed)

    def text(self, xy, text, color=TEXT, small=False, anchor="la") -> None:
        # Positions come in pixels of the PNG's layout: back to millimetres.
        x = self.view.x0 + (xy[0] - MARGIN) / self.view.scale
        y = -(self.view.y0 + (self.view.height - MARGIN - xy[1]) / self.view.scale)
        size = (12 if small else 15) / self.view.scale
        align = {"l": "start", "m": "middle", "r": "end"}[anchor[0]]
        base = {"a": "hanging", "m": "middle", "s": "auto", "d": "auto"}.get(anchor[1], "auto")
        safe = text.replace("&", "&amp;").replace("<", "&lt;")
        self.out.write(f'<text x="{_num(x)}" y="{_num(y)}" font-size="{_num(size)}" '
                       f'font-family="sans-serif" text-anchor="{align}" '
                       f'dominant-baseline="{base}" fill="rgb{color}">{safe}</text>\n')

    def move(self, number, rapid, start, end, power, arc) -> None:
        if arc is None or rapid:
            super().move(number, rapid, start, end, power, arc)
            return
        # An arc stays an arc: one path of its own.
        self.flush()
        out = self.travel is not None and self._leaves([start, end])
        self.red_moves += out
        cx, cy, cw = arc
        r, a0, sweep = arc_sweep(start, end, cx, cy, cw)
        color = self.color(("cut", out, min(LEVELS - 1, int(LEVELS * power / self.full))))
        parts = [f"M{_num(start[0])} {_num(-start[1])}"]
        # A full circle is two half arcs (one arc command cannot close on itself).
        pieces = 2 if abs(sweep) > math.pi else 1
        for k in range(1, pieces + 1):
            a = a0 + sweep * k / pieces
            x, y = (cx + r * math.cos(a), cy + r * math.sin(a)) if k < pieces else end[:2]
            # Sweep flag 1 turns clockwise on the screen, as G2 does seen from above.
            parts.append(f"A{_num(r)} {_num(r)} 0 0 {1 if cw else 0} {_num(x)} {_num(-y)}")
        self.out.write(f'<path d="{" ".join(parts)}" fill="none" stroke="rgb{color}" '
                       f'stroke-width="{_num(self.stroke * 1.5)}"/>\n')

    def draw(self, key, points) -> None:
        self.line(points, self.color(key), 1 if key[0] == "rapid" else 1.5, key[0] == "rapid")

    def finish(self) -> None:
        self.out.write("</svg>\n")


# ---- the picture ----------------------------------------------------------------------------


@dataclass
class Preview:
    """What a preview found: the program's extents and, with a travel, where it leaves it."""

    walk: Walk
    travel: Optional[Travel]
    red_moves: int
    view: View


def _view(found: Walk, travel: Optional[Travel]) -> View:
    box = found.box
    xs = [0.0] + ([box.lo[0], box.hi[0]] if box.has(0) else [])
    ys = [0.0] + ([box.lo[1], box.hi[1]] if box.has(1) else [])
    if travel is not None:
        xs += [v for v in (travel.lo[0], travel.hi[0]) if v is not None]
        ys += [v for v in (travel.lo[1], travel.hi[1]) if v is not None]
    return View.fit(min(xs), min(ys), max(xs), max(ys))


def render(lines: Callable[[], Iterable[str]], outputs: list, title: str,
           travel: Optional[Travel] = None, travel_note: str = "",
           full_power: Optional[float] = None) -> Preview:
    """Reads the program (`lines()` gives its lines afresh each time) and writes a picture to
    each path in `outputs` (.png or .svg)."""
    found = walk(lines(), travel=travel)
    view = _view(found, travel)
    full = full_power if full_power else (found.max_power or 1.0)
    red = 0
    for path in outputs:
        svg = path.lower().endswith(".svg")
        if svg:
            with open(path, "w", encoding="utf-8") as f:
                canvas: _Canvas = _Svg(view, travel, full, f)
                red = _draw(canvas, lines, found, travel, title, travel_note)
                canvas.finish()
        else:
            canvas = _Png(view, travel, full)
            red = _draw(canvas, lines, found, travel, title, travel_note)
            tmp = path + ".part"
            canvas.save(tmp)
            os.replace(tmp, path)
    return Preview(found, travel, red, view)


def _draw(c, lines, found: Walk, travel: Optional[Travel], title: str, note: str) -> int:
    v = c.view
    # The grid, then the origin's axes.
    step = grid_step(max(v.x1 - v.x0, v.y1 - v.y0))
    k0, k1 = math.ceil(v.x0 / step), math.floor(v.x1 / step)
    for k in range(k0, k1 + 1):
        x = k * step
        c.line([(x, v.y0), (x, v.y1)], GRID_MAJOR if k % 5 == 0 else GRID)
        if k % 2 == 0 or k1 - k0 < 12:
            c.text((v.px(x, v.y0)[0], v.height - MARGIN + 6), _num(x), small=True,
                   anchor="ma")
    k0, k1 = math.ceil(v.y0 / step), math.floor(v.y1 / step)
    for k in range(k0, k1 + 1):
        y = k * step
        c.line([(v.x0, y), (v.x1, y)], GRID_MAJOR if k % 5 == 0 else GRID)
        if k % 2 == 0 or k1 - k0 < 12:
            c.text((MARGIN - 6, v.px(v.x0, y)[1]), _num(y), small=True, anchor="rm")
    c.line([(v.x0, 0), (v.x1, 0)], AXIS, 1)
    c.line([(0, v.y0), (0, v.y1)], AXIS, 1)
    ox, oy = v.px(0, 0)
    c.text((ox + 4, oy + 3), "0,0", AXIS, small=True)
    if travel is not None and travel.lo[0] is not None and travel.lo[1] is not None:
        c.rect((travel.lo[0], travel.lo[1]), (travel.hi[0], travel.hi[1]), TRAVEL, 2)
        c.text(v.px(travel.lo[0], travel.hi[1]), "machine travel", TRAVEL, small=True,
               anchor="ld")
    # The moves.
    walk(lines(), emit=c.move, travel=travel)
    c.flush()
    # The job's box and its size.
    box = found.cut_box if not found.cut_box.empty else found.box
    lines_out = [title]
    if not box.empty:
        c.rect((box.lo[0], box.lo[1]), (box.hi[0], box.hi[1]), BOX, 1, dashed=True)
        size = f"{box.size(0):.1f} x {box.size(1):.1f} mm"
        c.text(v.px(box.hi[0], box.lo[1]), size, BOX, small=True, anchor="ra")
        lines_out.append(f"job {size}: X {box.lo[0]:.2f} to {box.hi[0]:.2f}, "
                         f"Y {box.lo[1]:.2f} to {box.hi[1]:.2f}"
                         + (f", Z {found.box.lo[2]:.2f} to {found.box.hi[2]:.2f}"
                            if found.box.has(2) else "")
                         + f"; {found.moves} moves; rapids dashed, power as darkness")
    if note:
        lines_out.append(note)
    for i, text in enumerate(lines_out):
        c.text((MARGIN, 10 + 20 * i), text, TEXT if i < 2 else TRAVEL)
    if found.outside is not None:
        c.text((MARGIN, 10 + 20 * len(lines_out)),
               "leaves the travel: " + found.outside.describe(travel), RED)
    return c.red_moves
