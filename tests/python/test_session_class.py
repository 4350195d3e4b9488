"""GrblSession construction from the configuration mapping, properties and representation."""

import inspect

import pytest

import quillrace

GrblSession = quillrace.grbl.GrblSession
MockTransport = quillrace.grbl.MockTransport
DeviceState = quillrace.grbl.types.DeviceState


@pytest.mark.parametrize(
    "config, uri",
    [
        ({}, "serial://"),
        ({"port": "COM3"}, "serial://COM3"),
        ({"port": "/dev/ttyUSB0", "baudrate": 250000}, "serial:///dev/ttyUSB0"),
        ({"host": "10.0.0.5"}, "tcp://10.0.0.5:23"),
        ({"host": "cnc.local", "tcp_port": 8023, "port": "COM1"}, "tcp://cnc.local:8023"),
        ({"host": "h", "tcp_port": 65536 + 24}, "tcp://h:24"),  # truncated to 16 bits
    ],
)
def test_link_choice(config, uri):
    session = GrblSession(config)
    assert session.resource_uri == uri
    assert repr(session) == f'GrblSession(resource_uri=Some("{uri}"), job_running=false)'


@pytest.mark.parametrize(
    "config, key",
    [
        ({"host": None}, "host"),
        ({"port": 3}, "port"),
        ({"baudrate": "fast"}, "baudrate"),
        ({"host": "h", "tcp_port": 2.5}, "tcp_port"),
        ({"poll_status_while_running": 1}, "poll_status_while_running"),
        ({"handshake_timeout": "6"}, "handshake_timeout"),
        ({"command_timeout": None}, "command_timeout"),
        ({"unanswered_poll_limit": 1.0}, "unanswered_poll_limit"),
        # Keys are read in a fixed order; the first bad one is reported.
        ({"command_timeout": "x", "deadlock_detection": 0}, "deadlock_detection"),
    ],
)
def test_wrong_value_types_name_their_key(config, key):
    with pytest.raises(TypeError, match=f"^argument '{key}': "):
        GrblSession(config)


def test_tuning_values_accept_bools_and_numbers_and_ignore_unknown_keys():
    GrblSession({"handshake_timeout": True, "reconnect_delay": 1, "stall_timeout_max": 1e400,
                 "status_poll_interval": float("nan"), "unanswered_poll_limit": -2,
                 "whatever": object()})


@pytest.fixture
def warnings_logged(tmp_path):
    """The messages of the session's warnings logged so far."""
    path = tmp_path / "session.log"
    quillrace.init_logging("quillrace::grbl::session=warn", str(path))
    yield lambda: [line.split("] ", 1)[1] for line in
                   (path.read_text().splitlines() if path.exists() else [])]
    quillrace.init_logging("off")


@pytest.mark.parametrize(
    "make, warnings",
    [
        (lambda: GrblSession({"port": "p", "baud_rate": 9600}),
         ["unknown configuration key 'baud_rate' (did you mean 'baudrate'?)"]),
        (lambda: GrblSession({"Host": "h", "prot": "p"}),
         ["unknown configuration key 'Host' (did you mean 'host'?)",
          "unknown configuration key 'prot' (did you mean 'port'?)"]),
        (lambda: GrblSession.with_transport(MockTransport(), {"statuspoll_interval": 1}),
         ["unknown configuration key 'statuspoll_interval' (did you mean 'status_poll_interval'?)"]),
        (lambda: GrblSession({"whatever": 1, 5: 1}),
         ["unknown configuration key 'whatever'", "unknown configuration key 5"]),
        (lambda: GrblSession({}, {"jgo": "$J=G91 F{speed}", "safety_off_command": ["M5"],
                                  "emergency": "!"}),
         ["unknown dialect key 'jgo' (did you mean 'jog'?)",
          "unknown dialect key 'safety_off_command' (did you mean 'safety_off_commands'?)",
          "unknown dialect key 'emergency'"]),
        (lambda: GrblSession({}).update_dialect({"laser_of": "M5"}),
         ["unknown dialect key 'laser_of' (did you mean 'laser_off'?)"]),
        # Every known key, link keys included even where only the tuning keys are read.
        (lambda: GrblSession.with_transport(
            MockTransport(),
            {"port": "p", "baudrate": 1, "host": "h", "tcp_port": 2, "deadlock_detection": True,
             "rx_buffer_size_override": 0, "cached_rx_buffer_size": 0, "command_timeout": 1,
             "unanswered_poll_limit": 3},
            {"home_all": "$H", "emergency_stop": "M5", "safety_off_commands": []}), []),
    ],
)
def test_unknown_keys_are_ignored_with_a_warning_naming_the_closest_key(make, warnings,
                                                                        warnings_logged):
    make()
    assert warnings_logged() == warnings


@pytest.mark.parametrize("cached, size", [(1024, 1024), (0, 127), (-5, 127)])
def test_cached_receive_buffer_size(cached, size):
    session = GrblSession.with_transport(MockTransport(), {"cached_rx_buffer_size": cached})
    assert session.rx_buffer_size == size


def test_constructor_errors():
    with pytest.raises(RuntimeError, match="^config with a 'port' \\(serial\\) or 'host' "
                                           "\\(telnet\\) is required$"):
        GrblSession(None)
    with pytest.raises(TypeError):
        GrblSession()
    with pytest.raises(TypeError, match="^argument 'config': 'list' object is not an instance"):
        GrblSession([])
    with pytest.raises(TypeError, match="^argument 'dialect': "):
        GrblSession({}, "G21")
    with pytest.raises(TypeError, match="^argument 'transport': 'dict' object is not an instance "
                                        "of 'MockTransport'$"):
        GrblSession.with_transport({})
    with pytest.raises(TypeError):
        GrblSession({}, None, None, None)


def test_mock_session_properties_and_repr():
    session = GrblSession.with_transport(MockTransport(), None, None, None)
    assert repr(session) == "GrblSession(resource_uri=None, job_running=false)"
    assert session.resource_uri is None
    assert session.job_running is False
    assert session.buffer_count == 0
    assert session.rx_buffer_size == 127
    assert session.pending_commands == []
    assert isinstance(session.state, DeviceState)
    with pytest.raises(AttributeError):
        session.job_running = True


def test_signatures_and_docs():
    assert str(inspect.signature(GrblSession)) == "(config, dialect=None, event_callback=None)"
    assert str(inspect.signature(GrblSession.with_transport)) == (
        "(transport, config=None, dialect=None, event_callback=None)")
    assert str(inspect.signature(GrblSession.execute_command)) == "(self, /, command)"
    assert GrblSession.__module__ == "quillrace.grbl"
    assert GrblSession.__doc__.endswith(
        "All async methods return asyncio futures; events are delivered to\n"
        "`event_callback(name, payload)` on the event loop thread.")
    assert GrblSession.state.__doc__ == "Current snapshot of the device state."
