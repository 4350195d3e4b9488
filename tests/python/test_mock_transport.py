"""MockTransport's Python surface: signatures, argument conversion and the send log views.

What the session writes through the mock is covered by the session tests; here there is no
session, so the log stays empty and pushed bytes are dropped."""
import inspect

import pytest

import quillrace

MockTransport = quillrace.grbl.MockTransport


def test_class_surface():
    m = MockTransport()
    assert repr(m) == "MockTransport()"
    assert MockTransport.__module__ == "quillrace.grbl"
    assert str(inspect.signature(MockTransport)) == "()"
    assert MockTransport.__doc__.startswith("An in-memory byte transport for tests.\n\n")
    sigs = {
        "push": "(self, /, data)",
        "sent": "(self, /)",
        "take_new_sent": "(self, /)",
        "clear_sent": "(self, /)",
        "set_connected": "(self, /, connected)",
        "set_write_error": "(self, /, message=None)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(MockTransport, name))) == sig, name
    assert MockTransport.take_new_sent.__doc__.endswith("This is what device emulators\nshould consume.")


def test_calls_without_a_session():
    m = MockTransport()
    for data in (b"ok\r\n", bytearray(b"?"), [0x18], (111, 107), b"", memoryview(b"ok")):
        assert m.push(data) is None  # no session: dropped silently
    assert m.push(data=b"x") is None
    assert m.sent() == [] and m.take_new_sent() == [] and m.clear_sent() is None
    assert m.set_connected(True) is None
    assert m.set_connected(connected=False) is None
    assert m.set_write_error("cable unplugged") is None
    assert m.set_write_error() is None and m.set_write_error(None) is None


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.push("ok\n"), "argument 'data': Can't extract `str` to `Vec`"),
        (lambda m: m.push([256]), "argument 'data': byte must be in range(0, 256)"),
        (lambda m: m.push([-1]), "argument 'data': byte must be in range(0, 256)"),
        (lambda m: m.push([1.0]), "argument 'data': 'float' object cannot be interpreted as an integer"),
        (lambda m: m.push(5), "argument 'data': 'int' object is not an instance of 'Sequence'"),
        (lambda m: m.set_connected(1), "argument 'connected': 'int' object is not an instance of 'bool'"),
        (lambda m: m.set_connected(None), "argument 'connected': 'NoneType' object is not an instance of 'bool'"),
        (lambda m: m.set_write_error(3), "argument 'message': "),
        (lambda m: m.push(), "push() missing required argument 'data' (pos 1)"),
        (lambda m: m.sent(1), "MockTransport.sent() takes no arguments (1 given)"),
        (lambda m: MockTransport(1), "MockTransport() takes at most 0 arguments (1 given)"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call(MockTransport())
    assert str(e.value).startswith(text)


def test_numpy_bool_accepted():
    np = pytest.importorskip("numpy")
    m = MockTransport()
    m.set_connected(np.bool_(True))
    with pytest.raises(TypeError):
        m.set_connected(np.int64(1))
