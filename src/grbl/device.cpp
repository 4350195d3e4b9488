// Names and text form of the device value types.
#include "grbl/device.hpp"

#include <array>

#include <fmt/format.h>

namespace quillrace::grbl {
namespace {

constexpr std::array<std::string_view, kDeviceStatusCount> kDisplay{
    "Unknown", "Idle", "Run", "Hold", "Jog", "Alarm", "Door", "Check",
    "Home", "Sleep", "Tool", "Queue", "Lock", "Unlock", "Cycle", "Test"};
constexpr std::array<std::string_view, kDeviceStatusCount> kUpper{
    "UNKNOWN", "IDLE", "RUN", "HOLD", "JOG", "ALARM", "DOOR", "CHECK",
    "HOME", "SLEEP", "TOOL", "QUEUE", "LOCK", "UNLOCK", "CYCLE", "TEST"};

}  // namespace

std::string_view display_name(DeviceStatus status) {
    auto i = static_cast<std::size_t>(status);
    return i < kDisplay.size() ? kDisplay[i] : kDisplay[0];
}

std::string_view upper_name(DeviceStatus status) {
    auto i = static_cast<std::size_t>(status);
    return i < kUpper.size() ? kUpper[i] : kUpper[0];
}

std::string to_string(const DeviceState& state) {
    if (state.feed_rate)
        return fmt::format("DeviceState(status={}, feed_rate=Some({}))", display_name(state.status),
                           *state.feed_rate);
    return fmt::format("DeviceState(status={}, feed_rate=None)", display_name(state.status));
}

}  // namespace quillrace::grbl
