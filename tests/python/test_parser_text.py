"""quillrace.grbl.parser text functions: results and their Python types, argument rules,
signatures and docstrings."""
import inspect
from fractions import Fraction

import pytest

import quillrace

p = quillrace.grbl.parser

# name -> (signature, docstring prose)
SIGNATURES = {
    "parse_version": ("(response_lines)", "Parse `$I` response lines to extract the firmware version."),
    "parse_ver": ("(line)", "Parse a `[VER:...]` line into `(version, build_name)`."),
    "parse_opt_info": ("(line)", "Extract the RX buffer size from an `[OPT:...]` line."),
    "parse_opt_flags": ("(line)", "Extract the compile option flags from an `[OPT:...]` line."),
    "parse_msg": ("(line)", "Parse a `[MSG:key:value]` line into `(key, value)`."),
    "extract_device_name": ("(build_info)", "Extract a human-readable device name from build info lines."),
    "extract_device_name_from_output": (
        "(data)",
        "Extract a device name from raw serial output, falling back to\nthe first informative banner line.",
    ),
    "is_grbl_output": ("(data)", "True when raw serial output identifies a Grbl device."),
    "strip_gcode_comments": ("(line)", "Strip G-code comments from a line."),
    "split_realtime_commands": ("(lines)", "Split command lines into `(gcode, realtime)` groups."),
    "gcode_to_p_number": ("(wcs_slot)", 'Convert a G-code WCS name (e.g. "G54") to its P-number.'),
    "version_supports_single_axis_homing": (
        "(version_num, version_letter='')",
        "True if a GRBL version supports single-axis homing (> 1.1 or\n1.1g and newer).",
    ),
    "parse_grbl_settings": ("(lines)", "Parse `$$` lines into `{key: value}` floats."),
    "parse_setting_pairs": ("(lines)", "Parse `$$` lines into ordered `(key, raw_value)` pairs."),
    "parse_wcs_line": ("(line)", "Parse a `[G5x:x,y,z]` line from `$#` output."),
    "parse_probe_line": ("(line)", "Parse a `[PRB:x,y,z:success]` line into `(pos, success)`."),
    "parse_grbl_parser_state": (
        "(response_lines)", "Parse `$G` response lines to find the active WCS (G54-G59)."),
    "detect_unit_system_from_settings": (
        "(settings_lines)", 'Infer the unit system ("metric"/"imperial") from `$$` lines.'),
    "is_report_in_inches": ("(settings_lines)", "True when the `$13` (Report in inches) flag is set."),
    "parse_firmware": (
        "(build_info)",
        "Name the firmware of a `$I` answer: `(name, version)` such as\n"
        '`("Grbl", "1.1h")` or `("grblHAL", "1.1f.20260817")`, or None\n'
        "without a `[VER:...]` line."),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_docstring(name):
    fn = getattr(p, name)
    signature, doc = SIGNATURES[name]
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__name__ == name


def same(a, b):
    """Equal, with the same types all the way down (1 != 1.0, tuple != list)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


CASES = [
    (p.parse_ver, ("[VER:1.1h.20190825:]",), ("1.1h", "20190825")),
    (p.parse_ver, ("[VER:1.1h.20190825:My Laser]",), ("1.1h", "20190825:My Laser")),
    (p.parse_ver, ("[VER:1.1h,extra]",), ("1.1h", None)),
    (p.parse_ver, ("[VER:]]::",), None),
    (p.parse_version, (["ok", "[VER:1.1h.20190825:]", "[OPT:V,15,128]"],), "1.1h"),
    (p.parse_version, ([],), None),
    (p.version_supports_single_axis_homing, (1.1, "G"), True),
    (p.version_supports_single_axis_homing, (1.1, "f"), False),
    (p.version_supports_single_axis_homing, (1.1,), False),
    (p.version_supports_single_axis_homing, (1.2,), True),
    (p.version_supports_single_axis_homing, (2, "a"), True),
    (p.version_supports_single_axis_homing, (Fraction(11, 10), "g"), True),
    (p.parse_opt_info, ("[OPT:VNMHL,35,1024]",), 1024),
    (p.parse_opt_info, ("[OPT:V,15,99999999999999999999]",), None),
    (p.parse_opt_flags, ("[OPT:V,15,128]",), "V"),
    (p.parse_opt_flags, ("[OPT:,15,128]",), None),
    (p.parse_opt_info, ("[OPT:VNML+,100,1024,3,0]",), 1024),
    (p.parse_opt_flags, ("[OPT:VNML+,100,1024,3,0]",), "VNML+"),
    (p.parse_firmware, (["[VER:1.1f.20260817:]", "[OPT:VNML+,100,1024,3,0]",
                         "[NEWOPT:ENUMS,RT+,TC,SED]", "[FIRMWARE:grblHAL]", "ok"],),
     ("grblHAL", "1.1f.20260817")),
    (p.parse_firmware, (("[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"),), ("Grbl", "1.1h")),
    (p.parse_firmware, (["ok"],), None),
    (p.parse_msg, ("[MSG:Caution: Unlocked]",), ("Caution", "Unlocked")),
    (p.parse_msg, ("[MSG:Reset to continue]",), None),
    (p.extract_device_name, (["[MSG:MACHINE:Laser One]", "[VER:1.1h.20190825:]"],), "Laser One"),
    (p.extract_device_name, (("ok",),), "Unknown Grbl Device"),
    (p.extract_device_name_from_output, (b"\r\nGrbl 1.1h ['$' for help]\r\n",), "Grbl 1.1h ['$' for help]"),
    (p.extract_device_name_from_output, (b"ok\r\n<Idle|MPos:0,0,0>\r\nerror:9\r\n",), None),
    (p.extract_device_name_from_output, (b"\xff\x00ok\n\xfe\xe2\x82\xac" + b"x" * 100,), "\ufffd\u20ac" + "x" * 78),
    (p.is_grbl_output, (b"GRBLHAL 1.1f",), True),
    (p.is_grbl_output, (bytearray(b"<Idle,MPos:0,0,0>"),), True),
    (p.is_grbl_output, (list(b"grbl_esp32"),), False),
    (p.is_grbl_output, (memoryview(b"hello"),), False),
    (p.parse_setting_pairs, (["$0=10", "$13=1", "bogus", "$1=25"],), [("0", "10"), ("13", "1"), ("1", "25")]),
    (p.parse_grbl_settings, (["$13=1", "$13=0", "$1=1-2", "$2=2.5"],), {"13": 0.0, "2": 2.5}),
    (p.is_report_in_inches, (["$13=1"],), True),
    (p.is_report_in_inches, ([],), False),
    (p.detect_unit_system_from_settings, (["$13=1"],), "imperial"),
    (p.detect_unit_system_from_settings, (["$13=0.5"],), "metric"),
    (p.detect_unit_system_from_settings, ([],), None),
    (p.parse_wcs_line, ("[G54:10.000,20.000,-5.000]",), ("G54", (10.0, 20.0, -5.0))),
    (p.parse_wcs_line, ("[G55:1,2]",), ("G55", (1.0, 2.0, 0.0))),
    (p.parse_wcs_line, ("[G54:1.2.3,0,0]",), None),
    (p.parse_probe_line, ("[PRB:1.000,2.000,-3.500:1]",), ((1.0, 2.0, -3.5), True)),
    (p.parse_probe_line, ("[PRB:1,2,3:2]",), ((1.0, 2.0, 3.0), False)),
    (p.parse_grbl_parser_state, (["ok", "[GC:G1 G55 G17 G21 G90 G94 M3 M9 T0 F500 S1000]"],), "G55"),
    (p.parse_grbl_parser_state, (["[GC:G54 G57]"],), "G57"),
    (p.parse_grbl_parser_state, ([],), None),
    (p.gcode_to_p_number, ("G57",), 4),
    (p.gcode_to_p_number, ("G+054",), 1),
    (p.gcode_to_p_number, ("G53",), None),
    (p.strip_gcode_comments, ("G1 X10 (move) Y20 ; to the corner",), "G1 X10  Y20"),
    (p.strip_gcode_comments, ("((a))",), ")"),
    (p.strip_gcode_comments, ("\u3000G0 X1\xa0",), "G0 X1"),
    (p.split_realtime_commands, (["G1 X1", "?", "!", "G1 X2", "~"],), (["G1 X1", "G1 X2"], ["?", "!", "~"])),
    (p.split_realtime_commands, ((),), ([], [])),
]


@pytest.mark.parametrize("fn, args, want", CASES, ids=lambda v: getattr(v, "__name__", None))
def test_results(fn, args, want):
    assert same(fn(*args), want)


def test_keyword_arguments():
    assert p.parse_ver(line="[VER:1.1h]") == ("1.1h", None)
    assert p.version_supports_single_axis_homing(version_letter="g", version_num=1.1) is True
    assert p.is_grbl_output(data=b"grbl") is True
    assert p.parse_setting_pairs(lines=["$1=2"]) == [("1", "2")]


def test_lone_surrogates_pass_through():
    assert p.strip_gcode_comments(" G1 \ud800 (x\udfff) ") == "G1 \ud800"
    assert p.parse_msg("[MSG:\udc80:\ud83d\ude00]") == ("\udc80", "\ud83d\ude00")
    assert p.split_realtime_commands(["\ud800", "?"]) == (["\ud800"], ["?"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: p.parse_ver(b"[VER:1.1h]"), "argument 'line': 'bytes' object is not an instance of 'str'"),
        (lambda: p.strip_gcode_comments(None), "argument 'line': 'NoneType' object is not an instance of 'str'"),
        (lambda: p.gcode_to_p_number(54), "argument 'wcs_slot': 'int' object is not an instance of 'str'"),
        (lambda: p.parse_version("[VER:1.1h]"), "argument 'response_lines': "),
        (lambda: p.parse_setting_pairs(["$1=2", 3]), "argument 'lines': 'int' object is not an instance of 'str'"),
        (lambda: p.extract_device_name(5), "argument 'build_info': "),
        (lambda: p.split_realtime_commands({"?"}), "argument 'lines': "),
        (lambda: p.is_grbl_output("grbl"), "argument 'data': "),
        (lambda: p.is_grbl_output([1, 256]), "argument 'data': byte must be in range(0, 256)"),
        (lambda: p.extract_device_name_from_output([-1]), "argument 'data': byte must be in range(0, 256)"),
        (lambda: p.is_grbl_output([1.0]), "argument 'data': 'float' object cannot be interpreted as an integer"),
        (lambda: p.version_supports_single_axis_homing("1.1"), "argument 'version_num': "),
        (lambda: p.version_supports_single_axis_homing(1.1, None), "argument 'version_letter': "),
        (lambda: p.parse_ver(), "parse_ver() missing required argument 'line' (pos 1)"),
        (lambda: p.parse_msg("a", "b"), "parse_msg() takes at most 1 argument (2 given)"),
        (
            lambda: p.version_supports_single_axis_homing(1.1, text="b"),
            "'text' is an invalid keyword argument for version_supports_single_axis_homing()",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
