"""parse_state, error_code_to_device_error and alarm_code_to_device_error from Python."""
import inspect

import pytest
from hypothesis import given, settings, strategies as st

import quillrace

parser = quillrace.grbl.parser
types = quillrace.grbl.types
DeviceError, DeviceState, DeviceStatus = types.DeviceError, types.DeviceState, types.DeviceStatus


def test_signatures_and_docstrings():
    sigs = {name: str(inspect.signature(getattr(parser, name))) for name in
            ("parse_state", "error_code_to_device_error", "alarm_code_to_device_error")}
    assert sigs == {
        "parse_state": "(state_str, default=None, report_in_inches=False)",
        "error_code_to_device_error": "(error_code)",
        "alarm_code_to_device_error": "(alarm_code)",
    }
    assert parser.parse_state.__doc__ == (
        "Parse a GRBL status string like `<Idle|MPos:10,20,30>` into a\n"
        "DeviceState, using *default* as the base.  When\n"
        "*report_in_inches* is true, positions are converted back to mm.")
    assert parser.error_code_to_device_error.__doc__ == (
        "Look up an error code in the GRBL error table.")
    assert parser.alarm_code_to_device_error.__doc__ == (
        "Look up an alarm code in the GRBL alarm table.")


def test_parse_state_uses_and_keeps_the_default():
    base = DeviceState()
    base.wco = [1.0, 1.0, 1.0]
    base.spindle_speed = 9000
    base.error = DeviceError(5, "t", "d")
    s = parser.parse_state("<Run|WPos:1.000,2.000,3.000|FS:1500,12000>", base)
    assert s.status is DeviceStatus.RUN
    assert s.machine_pos == [2.0, 3.0, 4.0]
    assert (s.feed_rate, s.spindle_speed) == (1500, 9000)
    assert s.error == DeviceError(5, "t", "d")
    # The object passed in is not changed.
    assert base.status is DeviceStatus.UNKNOWN and base.machine_pos == [None, None, None]

    s = parser.parse_state(state_str="<Idle|MPos:1,2,4>", default=None, report_in_inches=True)
    assert s.machine_pos == [1 * 25.4, 2 * 25.4, 4 * 25.4] == s.work_pos
    assert s.wco == [0.0, 0.0, 0.0]

    a = parser.parse_state("<Alarm:2|MPos:0,0,0>")
    assert a.status is DeviceStatus.ALARM and (a.error.code, a.error.title) == (2, "Soft Limit")
    assert parser.parse_state("not a report", base) == base


@pytest.mark.parametrize("kwargs, name", [
    ({"state_str": b"<Idle>"}, "state_str"),
    ({"state_str": "<Idle>", "default": {}}, "default"),
    ({"state_str": "<Idle>", "default": DeviceError(1, "a", "b")}, "default"),
    ({"state_str": "<Idle>", "report_in_inches": 1}, "report_in_inches"),
    ({"state_str": "<Idle>", "report_in_inches": None}, "report_in_inches"),
])
def test_parse_state_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        parser.parse_state(**kwargs)


@pytest.mark.parametrize("fn, bad", [
    (parser.error_code_to_device_error, 9),
    (parser.alarm_code_to_device_error, None),
])
def test_code_lookup_argument_types(fn, bad):
    with pytest.raises(TypeError, match="^argument '(error|alarm)_code': "):
        fn(bad)
    with pytest.raises(TypeError):
        fn()


@pytest.mark.parametrize("fn, text, code, title", [
    (parser.error_code_to_device_error, "9", 9, "Commands Locked"),
    (parser.error_code_to_device_error, "+9", 9, "Commands Locked"),
    (parser.error_code_to_device_error, "39", 39, "Unknown Error"),
    (parser.error_code_to_device_error, " 9", -1, "Unknown Error"),
    (parser.alarm_code_to_device_error, "4", 4, "Probe Fail — Initial"),
    (parser.alarm_code_to_device_error, "11", 11, "Unknown Alarm"),
    (parser.alarm_code_to_device_error, "x", -1, "Unknown Alarm"),
])
def test_code_lookups(fn, text, code, title):
    e = fn(text)
    assert isinstance(e, DeviceError) and (e.code, e.title) == (code, title)
    assert fn(text) == e and fn(text) is not e


FIELD = st.sampled_from(["MPos:", "WPos:", "WCO:", "FS:", "Bf:", "Alarm:", "Idle", "", ",", ".",
                         "-", "|", ":", "<", ">", "9" * 400, "1.", "0." + "0" * 400 + "1",
                         "\x00", "\r", "é", "—"])
REPORT = st.lists(st.one_of(FIELD, st.text(max_size=20), st.integers().map(str)),
                  max_size=30).map(lambda parts: "<" + "".join(parts) + ">")


@settings(max_examples=300, deadline=None)
@given(text=st.one_of(REPORT, st.text(max_size=300), st.text(max_size=5).map(lambda s: s * 4000)),
       inches=st.booleans(), code=st.text(max_size=40))
def test_parsers_accept_any_text(text, inches, code):
    base = DeviceState()
    base.wco = [1.0, None]
    s = parser.parse_state(text, base, inches)
    assert isinstance(s, DeviceState)
    assert base.wco == [1.0, None]
    if not (text.startswith("<") and text.endswith(">") and len(text) > 1):
        assert s == base
    else:
        assert len(s.machine_pos) == len(s.work_pos) == len(s.wco) >= 3
    for fn in (parser.error_code_to_device_error, parser.alarm_code_to_device_error):
        e = fn(code)
        assert isinstance(e, DeviceError) and isinstance(e.title, str)
