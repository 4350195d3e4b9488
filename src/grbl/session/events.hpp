// The session engine's outgoing event interface and the link status it reports. The engine calls
// these from its worker threads; every implementation returns at once and never waits for the
// receiver (the Python bridge queues the event for the event-loop thread).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grbl/device.hpp"
#include "grbl/session/outcome.hpp"

namespace quillrace::grbl {

enum class ConnectionStatus : std::uint8_t {
    Unknown = 0,
    Idle = 1,
    Connecting = 2,
    Connected = 3,
    Error = 4,
    Closing = 5,
    Disconnected = 6,
    Sleeping = 7,
};

// "UNKNOWN", "IDLE", ...: the name reported to Python and written in log lines.
constexpr std::string_view name(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Unknown: return "UNKNOWN";
        case ConnectionStatus::Idle: return "IDLE";
        case ConnectionStatus::Connecting: return "CONNECTING";
        case ConnectionStatus::Connected: return "CONNECTED";
        case ConnectionStatus::Error: return "ERROR";
        case ConnectionStatus::Closing: return "CLOSING";
        case ConnectionStatus::Disconnected: return "DISCONNECTED";
        case ConnectionStatus::Sleeping: return "SLEEPING";
    }
    return "UNKNOWN";
}

// Work-coordinate offsets by name ("G54" ... "G59"): x, y, z in millimetres.
using WcsOffsets = std::map<std::string, std::array<double, 3>>;

class SessionEvents {
public:
    virtual ~SessionEvents() = default;

    virtual void state_changed(const DeviceState& state) = 0;
    virtual void connection_status_changed(ConnectionStatus status,
                                           std::optional<std::string> message) = 0;
    virtual void command_status_changed(ConnectionStatus status,
                                        std::optional<std::string> text) = 0;
    virtual void job_finished() = 0;
    virtual void probe_status_changed(std::string text) = 0;
    virtual void wcs_updated(const WcsOffsets& offsets) = 0;
    virtual void config_changed(std::string key, std::int64_t value) = 0;
    // One finished job operation, by its index in the job's operation list.
    virtual void on_command_done(std::int64_t op_index) = 0;
    // How a job ended, once per job, after its job_finished (if it raised one). Receivers that
    // do not care need not implement it.
    virtual void job_ended(JobOutcomePtr outcome) { (void)outcome; }
};

}  // namespace quillrace::grbl
