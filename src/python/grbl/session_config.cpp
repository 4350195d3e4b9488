// The configuration mapping of a session: link keys and tuning keys, each optional, each
// converted by the binding layer's rules so that a wrong type names its key.
#include "python/grbl/session_config.hpp"

#include <cstdint>

namespace quillrace::python {
namespace {

// Borrowed value of `key`, or nullptr when absent.
PyObject* get_item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

bool read_bool(PyObject* dict, const char* key, bool& out) {
    PyObject* v = get_item(dict, key);
    return !v || to_bool(key, v, out);
}

// Seconds and factors: a bool counts as 1.0 or 0.0, anything else must convert to a float.
bool read_seconds(PyObject* dict, const char* key, double& out) {
    PyObject* v = get_item(dict, key);
    if (!v) return true;
    if (PyBool_Check(v)) {
        out = v == Py_True ? 1.0 : 0.0;
        return true;
    }
    return to_float(key, v, out);
}

// Counts: negative values become 0; stored as an unsigned 32-bit value (truncated).
bool read_count(PyObject* dict, const char* key, std::uint32_t& out) {
    PyObject* v = get_item(dict, key);
    if (!v) return true;
    std::int64_t n = 0;
    if (!to_int(key, v, n)) return false;
    out = static_cast<std::uint32_t>(n < 0 ? 0 : n);
    return true;
}

}  // namespace

bool transport_spec_from_python(PyObject* config, grbl::TransportSpec& out) {
    if (PyObject* host = get_item(config, "host")) {
        grbl::TelnetSpec spec;
        if (!to_text("host", host, spec.host)) return false;
        if (PyObject* port = get_item(config, "tcp_port")) {
            std::int64_t n = 0;
            if (!to_int("tcp_port", port, n)) return false;
            spec.tcp_port = static_cast<std::uint16_t>(n);
        }
        out = std::move(spec);
        return true;
    }
    grbl::SerialSpec spec;
    if (PyObject* port = get_item(config, "port")) {
        if (!to_text("port", port, spec.port)) return false;
    }
    if (PyObject* baud = get_item(config, "baudrate")) {
        std::int64_t n = 0;
        if (!to_int("baudrate", baud, n)) return false;
        spec.baudrate = static_cast<std::uint32_t>(n);
    }
    out = std::move(spec);
    return true;
}

bool session_config_from_python(PyObject* config, grbl::SessionConfig& out) {
    out = grbl::SessionConfig{};
    if (is_none(config)) return true;
    PyObject* d = config;
    if (!read_bool(d, "poll_status_while_running", out.poll_status_while_running)) return false;
    if (!read_bool(d, "deadlock_detection", out.deadlock_detection)) return false;
    if (PyObject* v = get_item(d, "rx_buffer_size_override")) {
        if (!to_int("rx_buffer_size_override", v, out.rx_buffer_size_override)) return false;
    }
    if (PyObject* v = get_item(d, "cached_rx_buffer_size")) {
        std::int64_t n = 0;
        if (!to_int("cached_rx_buffer_size", v, n)) return false;
        if (n > 0) out.cached_rx_buffer_size = static_cast<std::size_t>(n);
    }
    return read_seconds(d, "stall_timeout_min", out.stall_timeout_min) &&
           read_seconds(d, "stall_timeout_max", out.stall_timeout_max) &&
           read_seconds(d, "stall_timeout_safety_factor", out.stall_timeout_safety_factor) &&
           read_seconds(d, "stall_timeout_default", out.stall_timeout_default) &&
           read_seconds(d, "safety_shutdown_delay", out.safety_shutdown_delay) &&
           read_count(d, "unanswered_poll_limit", out.unanswered_poll_limit) &&
           read_count(d, "poll_response_attempts", out.poll_response_attempts) &&
           read_seconds(d, "poll_response_interval", out.poll_response_interval) &&
           read_seconds(d, "handshake_timeout", out.handshake_timeout) &&
           read_seconds(d, "handshake_poll_interval", out.handshake_poll_interval) &&
           read_seconds(d, "status_poll_interval", out.status_poll_interval) &&
           read_seconds(d, "reconnect_delay", out.reconnect_delay) &&
           read_seconds(d, "command_timeout", out.command_timeout);
}

}  // namespace quillrace::python
