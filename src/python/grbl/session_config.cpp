// The configuration mapping of a session: link keys and tuning keys, each optional, each
// converted by the binding layer's rules so that a wrong type names its key. Keys the intake
// does not know are ignored with a warning that suggests the closest known key.
#include "python/grbl/session_config.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "python/grbl/unknown_keys.hpp"

namespace quillrace::python {
namespace {

using grbl::SessionConfig;

// Borrowed value of `key`, or nullptr when absent.
PyObject* get_item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

template <bool SessionConfig::*Field>
bool read_flag(const char* key, PyObject* v, SessionConfig& out) {
    return to_bool(key, v, out.*Field);
}

// Seconds and factors: a bool counts as 1.0 or 0.0, anything else must convert to a float.
template <double SessionConfig::*Field>
bool read_seconds(const char* key, PyObject* v, SessionConfig& out) {
    if (PyBool_Check(v)) {
        out.*Field = v == Py_True ? 1.0 : 0.0;
        return true;
    }
    return to_float(key, v, out.*Field);
}

// Counts: negative values become 0; stored as an unsigned 32-bit value (truncated).
template <std::uint32_t SessionConfig::*Field>
bool read_count(const char* key, PyObject* v, SessionConfig& out) {
    std::int64_t n = 0;
    if (!to_int(key, v, n)) return false;
    out.*Field = static_cast<std::uint32_t>(n < 0 ? 0 : n);
    return true;
}

// Stored unchanged; values of 0 or less mean no override.
bool read_rx_override(const char* key, PyObject* v, SessionConfig& out) {
    return to_int(key, v, out.rx_buffer_size_override);
}

// Greater than 0 sets the remembered size; anything else leaves it unset.
bool read_cached_rx(const char* key, PyObject* v, SessionConfig& out) {
    std::int64_t n = 0;
    if (!to_int(key, v, n)) return false;
    if (n > 0) out.cached_rx_buffer_size = static_cast<std::size_t>(n);
    return true;
}

// True or "always", False or "never", None or "when_needed".
bool read_reset_on_connect(const char* key, PyObject* v, SessionConfig& out) {
    using grbl::ResetOnConnect;
    if (is_none(v)) {
        out.reset_on_connect = ResetOnConnect::WhenNeeded;
        return true;
    }
    if (PyBool_Check(v)) {
        out.reset_on_connect = v == Py_True ? ResetOnConnect::Always : ResetOnConnect::Never;
        return true;
    }
    if (PyUnicode_Check(v)) {
        std::string text;
        if (!to_text(key, v, text)) return false;
        if (text == "when_needed") out.reset_on_connect = ResetOnConnect::WhenNeeded;
        else if (text == "always") out.reset_on_connect = ResetOnConnect::Always;
        else if (text == "never") out.reset_on_connect = ResetOnConnect::Never;
        else {
            const std::string message = fmt::format(
                "argument '{}': expected 'when_needed', 'always' or 'never', got '{}'", key, text);
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return false;
        }
        return true;
    }
    return arg_error(key, fmt::format("expected bool, str or None, got {}", type_name(v)));
}

struct TuningKey {
    std::string_view name;  // a literal, so name.data() is NUL-terminated
    bool (*read)(const char* key, PyObject* value, SessionConfig& out);
};

// The tuning keys in the order they are read: the first value of a wrong type is the one reported.
constexpr TuningKey kTuningKeys[] = {
    {"poll_status_while_running", read_flag<&SessionConfig::poll_status_while_running>},
    {"deadlock_detection", read_flag<&SessionConfig::deadlock_detection>},
    {"rx_buffer_size_override", read_rx_override},
    {"cached_rx_buffer_size", read_cached_rx},
    {"stall_timeout_min", read_seconds<&SessionConfig::stall_timeout_min>},
    {"stall_timeout_max", read_seconds<&SessionConfig::stall_timeout_max>},
    {"stall_timeout_safety_factor", read_seconds<&SessionConfig::stall_timeout_safety_factor>},
    {"stall_timeout_default", read_seconds<&SessionConfig::stall_timeout_default>},
    {"safety_shutdown_delay", read_seconds<&SessionConfig::safety_shutdown_delay>},
    {"unanswered_poll_limit", read_count<&SessionConfig::unanswered_poll_limit>},
    {"poll_response_attempts", read_count<&SessionConfig::poll_response_attempts>},
    {"poll_response_interval", read_seconds<&SessionConfig::poll_response_interval>},
    {"handshake_timeout", read_seconds<&SessionConfig::handshake_timeout>},
    {"handshake_poll_interval", read_seconds<&SessionConfig::handshake_poll_interval>},
    {"status_poll_interval", read_seconds<&SessionConfig::status_poll_interval>},
    {"reconnect_delay", read_seconds<&SessionConfig::reconnect_delay>},
    {"command_timeout", read_seconds<&SessionConfig::command_timeout>},
    {"homing_timeout", read_seconds<&SessionConfig::homing_timeout>},
    {"probe_timeout", read_seconds<&SessionConfig::probe_timeout>},
    {"reset_on_connect", read_reset_on_connect},
    {"observe", read_flag<&SessionConfig::observe>},
};

// The link keys, read by transport_spec_from_python (and known, though unused, to with_transport).
constexpr std::string_view kLinkKeys[] = {"port", "baudrate", "host", "tcp_port"};

// Every key the configuration mapping may hold, derived from the two tables above.
constexpr auto kKnownKeys = [] {
    std::array<std::string_view, std::size(kLinkKeys) + std::size(kTuningKeys)> keys{};
    std::size_t i = 0;
    for (std::string_view key : kLinkKeys) keys[i++] = key;
    for (const TuningKey& key : kTuningKeys) keys[i++] = key.name;
    return keys;
}();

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
    for (const TuningKey& key : kTuningKeys) {
        PyObject* v = get_item(config, key.name.data());
        if (v && !key.read(key.name.data(), v, out)) return false;
    }
    warn_unknown_keys(config, "configuration", kKnownKeys);
    return true;
}

}  // namespace quillrace::python
