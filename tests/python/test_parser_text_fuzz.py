"""Arbitrary text and bytes through every text parser: nothing raises, crashes or hangs, and the
results agree with small reference models built on Python's own regex, float and UTF-8 decoder."""
import math
import re

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillrace

p = quillrace.grbl.parser

# Characters with the Unicode White_Space property (the parsers trim exactly these).
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"

FRAGMENTS = [
    "[VER:", "[OPT:", "[MSG:", "[GC:", "[PRB:", "[G54:", "[G59:", "$13=", "$", "=", "(", ")", ";",
    ":", ",", ".", "-", "]", "<Idle|", "<Run,", ">", "grbl", "GRBLHAL", "_", "ok", "error:", "G5",
    "G", "+", "\r", "\n", "\0", "\ufffd", "\u3000", "\xa0", "\x1f", "1.1", "9" * 400,
    "0." + "0" * 400 + "1", "machine", " ", "\t", "?", "~", "!", "\u0663",
]

# Short mixed text for the reference comparisons (Python's backtracking regex is quadratic on some
# long inputs); very long lines join in where only robustness is checked.
short_text = st.lists(
    st.one_of(st.sampled_from(FRAGMENTS), st.text(max_size=6), st.characters(categories=["Cs"])),
    max_size=30,
).map("".join)
text = st.one_of(
    short_text,
    st.builds(lambda c, n: c * n, st.sampled_from(["x", "(", ";", "$1=", " ", "\0"]), st.integers(1000, 100_000)),
)
lines = st.lists(text, max_size=5)
short_lines = st.lists(short_text, max_size=5)
raw = st.one_of(
    st.binary(max_size=300),
    text.map(lambda s: s.encode("utf-8", "surrogatepass")),
    st.lists(st.one_of(st.binary(max_size=4), st.sampled_from(FRAGMENTS).map(str.encode)), max_size=30).map(b"".join),
)
data = st.one_of(raw, raw.map(bytearray), raw.filter(lambda b: len(b) < 100).map(list))

FUZZ = settings(
    max_examples=300, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.large_base_example],
)


@FUZZ
@given(text, lines, data, st.one_of(st.floats(), st.integers(-(10**30), 10**30)))
def test_every_function_accepts_anything(line, many, raw_data, number):
    for fn in (p.parse_ver, p.parse_opt_info, p.parse_opt_flags, p.parse_msg, p.strip_gcode_comments,
               p.gcode_to_p_number, p.parse_wcs_line, p.parse_probe_line):
        fn(line)
    for fn in (p.parse_version, p.extract_device_name, p.split_realtime_commands, p.parse_grbl_settings,
               p.parse_setting_pairs, p.parse_grbl_parser_state, p.detect_unit_system_from_settings,
               p.is_report_in_inches):
        fn(many)
    assert isinstance(p.extract_device_name_from_output(raw_data), (str, type(None)))
    assert isinstance(p.is_grbl_output(raw_data), bool)
    assert isinstance(p.version_supports_single_axis_homing(number, line), bool)


COMMENT = re.compile(r"\([^)]*\)")


@FUZZ
@given(short_text)
def test_strip_gcode_comments_matches_reference(line):
    assert p.strip_gcode_comments(line) == COMMENT.sub("", line).split(";", 1)[0].strip(WHITE_SPACE)


DEVICE_OUTPUT = re.compile(rb"(?i)\bgrbl(?:hal)?\b|<(?:Idle|Run|Hold|Alarm|Home)[,|>]|\[(?:VER|OPT|MSG|GC):")


def name_from_output_reference(raw_bytes):
    parts = raw_bytes.decode("utf-8", "replace").split("\n")
    last = parts.pop()
    found = [s[:-1] if s.endswith("\r") else s for s in parts] + ([last] if last else [])
    name = p.extract_device_name(found)
    if name != "Unknown Grbl Device":
        return name
    for line in found:
        t = line.strip(WHITE_SPACE)
        r = t.lstrip("\ufffd").lstrip("\0")
        if not t or r == "ok" or r.startswith("error:") or (t.startswith("<") and t.endswith(">")):
            continue
        return t[:80]
    return None


@FUZZ
@given(raw)
def test_raw_output_functions_match_reference(raw_bytes):
    assert p.is_grbl_output(raw_bytes) == (DEVICE_OUTPUT.search(raw_bytes) is not None)
    assert p.extract_device_name_from_output(raw_bytes) == name_from_output_reference(raw_bytes)


SETTING = re.compile(r"\$(\d+)=([\d\.-]+)", re.ASCII)
OFFSET = re.compile(r"\[(G5[4-9]):([\d\.-]+),([\d\.-]+)(?:,([\d\.-]+))?\]", re.ASCII)
PROBE = re.compile(r"\[PRB:([\d\.-]+),([\d\.-]+),([\d\.-]+):(\d)\]", re.ASCII)
ACTIVE = re.compile(r".*(G5[4-9]).*")


def floats(*texts):
    """The texts as floats; None when one is not a number or is too large for a double."""
    try:
        values = tuple(float(t) for t in texts)
    except ValueError:
        return None
    return None if any(math.isinf(v) for v in values) else values


def wcs_reference(line):
    m = OFFSET.search(line)
    xyz = m and floats(m[2], m[3], m[4] or "0")
    return (m[1], xyz) if xyz else None


def probe_reference(line):
    m = PROBE.search(line)
    xyz = m and floats(m[1], m[2], m[3])
    return (xyz, m[4] == "1") if xyz else None


def p_number_reference(slot):
    if len(slot) < 2 or slot[0] != "G" or not re.fullmatch(r"[+-]?[0-9]+", slot[1:]):
        return None
    n = int(slot[1:])
    return n - 53 if 54 <= n <= 59 else None


@FUZZ
@given(short_lines)
def test_pattern_parsers_match_reference(many):
    pairs = [m.groups() for m in map(SETTING.search, many) if m]
    assert p.parse_setting_pairs(many) == pairs
    assert p.parse_grbl_settings(many) == {k: v[0] for k, raw_value in pairs if (v := floats(raw_value))}
    active = [m[1] for m in map(ACTIVE.search, many) if m]
    assert p.parse_grbl_parser_state(many) == (active[0] if active else None)
    for line in many:
        assert p.parse_wcs_line(line) == wcs_reference(line)
        assert p.parse_probe_line(line) == probe_reference(line)
        assert p.gcode_to_p_number(line) == p_number_reference(line)
