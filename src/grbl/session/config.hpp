// How a session is configured: which link to build (TransportSpec) and the tuning values of its
// tasks (SessionConfig). Both are built once, when the session is created, and never change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillrace::grbl {

namespace transport {
class Transport;
}

struct SerialSpec {
    std::string port;
    std::uint32_t baudrate = 115200;
};

struct TelnetSpec {
    std::string host;
    std::uint16_t tcp_port = 23;
};

// A ready-made transport supplied by the caller (the in-memory mock), shared with it.
struct MockSpec {
    std::shared_ptr<transport::Transport> transport;
};

using TransportSpec = std::variant<SerialSpec, TelnetSpec, MockSpec>;

// When a new link soft-resets the controller (SessionConfig::reset_on_connect).
enum class ResetOnConnect {
    // Only when it must: the controller holds lines that are not this session's (it runs, holds,
    // jogs, or its buffers are not empty), or it answers no status query (GRBL after a limit
    // alarm waits for a reset and answers nothing until it gets one).
    WhenNeeded,
    // Every new link, unless the controller greeted with its banner as the link opened.
    Always,
    // Never: a controller that holds lines that are not ours, or answers nothing, fails the
    // connection attempt with a message that says so.
    Never,
};

// The tuning values. Durations are seconds; wherever one becomes a wait it goes through
// async::to_duration: negative and NaN values are no wait, and values too large for a deadline
// (infinity included) are capped at about 30 years, which for a machine session is "never" and
// keeps `now + wait` from overflowing. No range checks are made here.
struct SessionConfig {
    bool poll_status_while_running = false;
    bool deadlock_detection = false;
    std::int64_t rx_buffer_size_override = 0;  // > 0: use instead of any detected size
    std::optional<std::size_t> cached_rx_buffer_size;
    double stall_timeout_min = 5.0;
    double stall_timeout_max = 120.0;
    double stall_timeout_safety_factor = 3.0;
    double stall_timeout_default = 30.0;
    double safety_shutdown_delay = 0.2;
    std::uint32_t unanswered_poll_limit = 3;
    std::uint32_t poll_response_attempts = 10;
    double poll_response_interval = 0.1;
    double handshake_timeout = 6.0;
    double handshake_poll_interval = 0.5;
    double status_poll_interval = 0.5;
    double reconnect_delay = 5.0;
    double command_timeout = 10.0;
    // How long a homing command and a probing move may take to be answered: GRBL answers them
    // only once the cycle is over, which on a real machine takes far longer than a command.
    double homing_timeout = 120.0;
    double probe_timeout = 60.0;
    // A new link starts from a known controller; see ResetOnConnect.
    ResetOnConnect reset_on_connect = ResetOnConnect::WhenNeeded;
    // An observing session looks and never changes the machine: it never resets the
    // controller, writes no realtime byte but the status query, and writes only the lines that
    // read ("$I", "$$", "$#", "$G", "$N", grblHAL's "$ES", "$EG", "$EA", "$EE"), and those
    // only while the controller is proven to hold no lines of anyone else's.
    bool observe = false;

    // Whether this session may soft-reset a controller that needs it when a link opens.
    bool may_reset_on_connect() const {
        return !observe && reset_on_connect != ResetOnConnect::Never;
    }

    // The override when it is set (> 0), else none.
    std::optional<std::size_t> override_size() const;

    // Clamps a stall time-out (seconds) into [stall_timeout_min, stall_timeout_max]. A NaN value
    // stays NaN (it becomes no wait). The bounds are applied lower first, then upper, so when
    // min > max the upper bound wins; a NaN bound does not constrain its side.
    double clamp_stall_timeout(double seconds) const;
};

}  // namespace quillrace::grbl
