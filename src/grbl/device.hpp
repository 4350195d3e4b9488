// Device value types: the machine state word, an error or alarm, and the full snapshot of a
// machine at one moment. Plain copyable data shared by the parsers, the session engine and the
// Python bridge. Positions are millimetres, feeds and speeds millimetres per minute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillrace::grbl {

enum class DeviceStatus : std::uint8_t {
    Unknown = 0, Idle, Run, Hold, Jog, Alarm, Door, Check, Home, Sleep,
    Tool, Queue, Lock, Unlock, Cycle, Test,
};
inline constexpr int kDeviceStatusCount = 16;

// "Idle", "Run", ...: the text form used in DeviceState's text and in log lines.
std::string_view display_name(DeviceStatus status);
// "IDLE", "RUN", ...: the Python member names.
std::string_view upper_name(DeviceStatus status);

struct DeviceError {
    std::int32_t code = 0;
    std::string title;
    std::string description;

    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

using Position = std::vector<std::optional<double>>;

struct DeviceState {
    DeviceStatus status = DeviceStatus::Unknown;
    std::optional<DeviceError> error;
    Position machine_pos{std::nullopt, std::nullopt, std::nullopt};
    Position work_pos{std::nullopt, std::nullopt, std::nullopt};
    Position wco{0.0, 0.0, 0.0};
    std::optional<std::int64_t> feed_rate;
    std::optional<std::int64_t> spindle_speed;
    std::optional<std::int64_t> buffer_available;
    std::optional<std::int64_t> buffer_rx_available;

    // Field-wise; position entries compare as doubles, so a NaN entry never equals anything.
    friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

// `DeviceError(code=1, title="Hard Limit")`: the title as a quoted literal with backslash, double
// quote and control characters escaped; printable non-ASCII text is kept as it is.
std::string to_string(const DeviceError& error);

// "DeviceState(status=Idle, feed_rate=Some(1500))".
std::string to_string(const DeviceState& state);

}  // namespace quillrace::grbl
