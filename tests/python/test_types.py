"""quillrace.grbl.types: DeviceStatus members, DeviceError records and DeviceState snapshots."""
import inspect
import math

import pytest

import quillrace

# Submodules are reached as attributes only (they are not entered in sys.modules).
types = quillrace.grbl.types
DeviceError, DeviceState, DeviceStatus = types.DeviceError, types.DeviceState, types.DeviceStatus

NAMES = ["UNKNOWN", "IDLE", "RUN", "HOLD", "JOG", "ALARM", "DOOR", "CHECK",
         "HOME", "SLEEP", "TOOL", "QUEUE", "LOCK", "UNLOCK", "CYCLE", "TEST"]


def test_module_layout():
    assert types.__all__ == ["DeviceState", "DeviceStatus", "DeviceError",
                             "DeviceStatus", "DeviceError", "DeviceState"]
    for cls in (DeviceStatus, DeviceError, DeviceState):
        assert cls.__module__ == "quillrace.grbl.types"
        assert cls.__bases__ == (object,)
    assert DeviceStatus.__doc__ == "Machine state as reported in Grbl status reports."
    assert DeviceError.__doc__ == "An error or alarm with code, title and description."
    assert DeviceState.__doc__ == "The complete state of a device at a moment in time."
    assert str(inspect.signature(DeviceError)) == "(code, title, description)"
    assert str(inspect.signature(DeviceState)) == "()"


def test_status_members():
    for value, name in enumerate(NAMES):
        member = getattr(DeviceStatus, name)
        assert member.name == name
        assert int(member) == value
        assert repr(member) == str(member) == f"DeviceStatus.{name}"
        assert member == value and value == member and member != value + 1
    assert DeviceStatus.IDLE != DeviceStatus.RUN
    assert DeviceStatus.IDLE == DeviceStatus.IDLE
    assert DeviceStatus.IDLE != "IDLE"
    assert DeviceStatus.IDLE != 2**100


@pytest.mark.parametrize("bad", [
    lambda: DeviceStatus(),
    lambda: DeviceStatus.IDLE < DeviceStatus.RUN,
    lambda: DeviceStatus.IDLE <= 1,
    lambda: hash(DeviceStatus.IDLE),
    lambda: {DeviceStatus.IDLE},
    lambda: hash(DeviceError(1, "a", "b")),
    lambda: DeviceError(1, "a", "b") < DeviceError(2, "a", "b"),
    lambda: hash(DeviceState()),
    lambda: DeviceState() < DeviceState(),
    lambda: DeviceState(1),
])
def test_unsupported_operations_raise_type_error(bad):
    with pytest.raises(TypeError):
        bad()


def test_status_name_is_read_only():
    with pytest.raises(AttributeError):
        DeviceStatus.IDLE.name = "RUN"


def test_device_error():
    e = DeviceError(1, "Hard Limit", "d")
    assert (e.code, e.title, e.description) == (1, "Hard Limit", "d")
    assert repr(e) == 'DeviceError(code=1, title="Hard Limit")'
    assert e == DeviceError(code=1, title="Hard Limit", description="d")
    for other in (DeviceError(2, "Hard Limit", "d"), DeviceError(1, "Hard limit", "d"),
                  DeviceError(1, "Hard Limit", "e")):
        assert e != other and not e == other
    assert e != (1, "Hard Limit", "d")
    assert DeviceError(-(2**31), "", "").code == -(2**31)
    for attr in ("code", "title", "description"):
        with pytest.raises(AttributeError):
            setattr(e, attr, getattr(e, attr))


@pytest.mark.parametrize("title, text", [
    ("Probe Fail — Final", '"Probe Fail — Final"'),
    ('say "hi"\\', r'"say \"hi\"\\"'),
    ("a\nb\tc\x00\x1b\x7f\x85", r'"a\nb\tc\0\u{1b}\u{7f}\u{85}"'),
])
def test_device_error_repr_quotes_title(title, text):
    assert repr(DeviceError(-1, title, "")) == f"DeviceError(code=-1, title={text})"


@pytest.mark.parametrize("args, name", [
    ((2**31, "t", "d"), "code"),
    ((-(2**31) - 1, "t", "d"), "code"),
    (("1", "t", "d"), "code"),
    ((1.0, "t", "d"), "code"),
    ((1, None, "d"), "title"),
    ((1, "t", b"d"), "description"),
])
def test_device_error_argument_types(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        DeviceError(*args)
    with pytest.raises(TypeError):
        DeviceError(1, "t")


def test_device_state_defaults():
    s = DeviceState()
    assert s == DeviceState() and not s != DeviceState()
    assert repr(s) == "DeviceState(status=Unknown, feed_rate=None)"
    assert s.status is DeviceStatus.UNKNOWN
    assert s.error is None
    assert s.machine_pos == [None, None, None] and s.work_pos == [None, None, None]
    assert s.wco == [0.0, 0.0, 0.0]
    assert [s.feed_rate, s.spindle_speed, s.buffer_available, s.buffer_rx_available] == [None] * 4


def test_device_state_properties_round_trip_and_copy():
    s = DeviceState()
    s.status = DeviceStatus.RUN
    s.feed_rate = 1500
    assert repr(s) == "DeviceState(status=Run, feed_rate=Some(1500))"
    assert s.status is DeviceStatus.RUN

    s.machine_pos.append(1.0)
    assert s.machine_pos == [None, None, None]
    pos = [1, 2, 3, 4]
    s.machine_pos = pos
    pos[0] = 9
    assert s.machine_pos == [1.0, 2.0, 3.0, 4.0]
    assert all(type(v) is float for v in s.machine_pos)
    s.work_pos = (None, 2.5, True)
    assert s.work_pos == [None, 2.5, 1.0]
    s.wco = []
    assert s.wco == []

    e = DeviceError(3, "t", "d")
    s.error = e
    assert s.error == e and s.error is not e and s.error is not s.error
    s.error = None
    assert s.error is None

    for name in ("feed_rate", "spindle_speed", "buffer_available", "buffer_rx_available"):
        setattr(s, name, -(2**63))
        assert getattr(s, name) == -(2**63)
        setattr(s, name, None)
        assert getattr(s, name) is None

    doc = {name: getattr(DeviceState, name).__doc__ for name in
           ("status", "machine_pos", "work_pos", "wco", "feed_rate")}
    assert doc == {"status": None, "feed_rate": None,
                   "machine_pos": "Machine position in mm; entries may be `None`.",
                   "work_pos": "Work position in mm; entries may be `None`.",
                   "wco": "Work coordinate offset in mm; entries may be `None`."}


@pytest.mark.parametrize("name, value, arg", [
    ("machine_pos", "123", "pos"),
    ("work_pos", [1, "2"], "pos"),
    ("wco", 5, "wco"),
    ("wco", [object()], "wco"),
    ("status", 1, "status"),
    ("status", None, "status"),
    ("error", "boom", "error"),
    ("feed_rate", 1.5, "feed_rate"),
    ("spindle_speed", "1", "spindle_speed"),
    ("buffer_available", 2**63, "buffer_available"),
    ("buffer_rx_available", [], "buffer_rx_available"),
])
def test_device_state_setter_types(name, value, arg):
    s = DeviceState()
    before = getattr(s, name)
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        setattr(s, name, value)
    assert getattr(s, name) == before


@pytest.mark.parametrize("name", ["status", "error", "machine_pos", "work_pos", "wco",
                                  "feed_rate", "spindle_speed", "buffer_available",
                                  "buffer_rx_available"])
def test_device_state_attributes_cannot_be_deleted(name):
    with pytest.raises(AttributeError):
        delattr(DeviceState(), name)


def test_device_state_equality():
    a, b = DeviceState(), DeviceState()
    assert a != object() and a != None  # noqa: E711
    a.work_pos = [1.0, math.nan, 3.0]
    b.work_pos = [1.0, math.nan, 3.0]
    assert a != b and not a == b
    a.work_pos = b.work_pos = [1.0, None, 3.0]
    assert a == b
    b.work_pos = [1.0, None, 3.0, None]
    assert a != b
    b.work_pos = a.work_pos
    b.error = DeviceError(1, "a", "b")
    assert a != b
    a.error = DeviceError(1, "a", "b")
    assert a == b
    a.spindle_speed = 0
    assert a != b
