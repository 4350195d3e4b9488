"""quillrace.grbl.parser as a whole: the 24 functions in their order, the doubled __all__, and
each function's signature."""
import inspect

import quillrace

parser = quillrace.grbl.parser

# In the order of the explicit __all__ and of attachment, with their signatures.
FUNCTIONS = [
    ("parse_state", "(state_str, default=None, report_in_inches=False)"),
    ("parse_version", "(response_lines)"),
    ("parse_ver", "(line)"),
    ("parse_opt_info", "(line)"),
    ("parse_opt_flags", "(line)"),
    ("parse_msg", "(line)"),
    ("extract_device_name", "(build_info)"),
    ("extract_device_name_from_output", "(data)"),
    ("is_grbl_output", "(data)"),
    ("strip_gcode_comments", "(line)"),
    ("split_realtime_commands", "(lines)"),
    ("gcode_to_p_number", "(wcs_slot)"),
    ("version_supports_single_axis_homing", "(version_num, version_letter='')"),
    ("parse_grbl_settings", "(lines)"),
    ("parse_setting_pairs", "(lines)"),
    ("parse_wcs_line", "(line)"),
    ("parse_probe_line", "(line)"),
    ("parse_grbl_parser_state", "(response_lines)"),
    ("detect_unit_system_from_settings", "(settings_lines)"),
    ("is_report_in_inches", "(settings_lines)"),
    ("error_code_to_device_error", "(error_code)"),
    ("alarm_code_to_device_error", "(alarm_code)"),
    ("parse_firmware", "(build_info)"),
    ("compact_program", "(gcode, options=None)"),
]
NAMES = [name for name, _ in FUNCTIONS]


def test_functions_attached_in_order():
    attached = [name for name, value in vars(parser).items() if callable(value)]
    assert attached == NAMES


def test_all_is_the_explicit_list_then_the_attached_names():
    assert parser.__all__ == NAMES + NAMES


def test_signatures():
    assert [(name, str(inspect.signature(getattr(parser, name)))) for name in NAMES] == FUNCTIONS
