"""Reading one line of G-code as the firmware reads it, for every tool here that reads programs
(the virtual controller, the planner and `estimate`, tracking, resume, preview and frame, tool
changes): comments and spaces stripped, letters upper-cased, the line split into its words.

What each reader then makes of the words (its modal state) is its own. This module imports
nothing else of the package, so that any of them can use it.
"""

from __future__ import annotations

import re

__all__ = ["LINE_BUFFER_SIZE", "NUMBER", "PLAIN", "WORD", "clean", "split_words",
           "strip_line"]

LINE_BUFFER_SIZE = 80  # the parser's line buffer: 79 characters after stripping

# A word's number as the firmware reads it: a sign, digits, at most one decimal point.
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)")
# A word of a stripped line: its letter and its number's text.
WORD = re.compile(r"([A-Z])([-+]?(?:\d+\.?\d*|\.\d+))")

# The words of a stripped line, in order: [(letter, number text), ...]. Characters that make no
# word are passed over (the firmware refuses such a line; a reader that only wants the words of a
# line it has already accepted does not care).
split_words = WORD.findall

# Characters a line must not hold for the fast reading in `clean` (upper-casing it without its
# spaces and line end), which long jobs take line after line.
PLAIN = frozenset("()%;/\t\r\x0b\x0c")


def strip_line(raw: str) -> tuple[str, bool]:
    """What the firmware's line reader keeps of a received line: no spaces or control
    characters, no `(...)` or `;` comments (an unclosed `(` runs to the end of the line),
    upper case. Returns the text and whether it overflowed the parser's line buffer."""
    kept: list[str] = []
    paren = semicolon = overflow = False
    for c in raw:
        if paren or semicolon or overflow:
            if c == ")":
                paren = False
            continue
        if c <= " " or c == "/":
            continue
        if c == "(":
            paren = True
        elif c == ";":
            semicolon = True
        elif len(kept) >= LINE_BUFFER_SIZE - 1:
            overflow = True
        else:
            kept.append(c.upper() if "a" <= c <= "z" else c)
    return "".join(kept), overflow


def clean(raw: str) -> str:
    """The firmware's reading of a line (no spaces, no comments, upper case); lines longer than
    its buffer read as nothing, as it refuses them."""
    if PLAIN.isdisjoint(raw) and len(raw) < 79:
        return raw.replace(" ", "").replace("\n", "").upper()
    text, overflow = strip_line(raw)
    return "" if overflow else text
