// Machine control beside jobs and commands: the realtime overrides (feed, rapid, spindle or laser
// power, and the spindle-stop and coolant toggles), jog cancel, the safety door, unlock, a plain
// soft reset and a check-mode run of a program. Overrides and the other realtime commands are
// single bytes the controller acts on at once; they bypass the line stream and its count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "grbl/device.hpp"
#include "grbl/result.hpp"
#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

// The controller's realtime command bytes used here.
namespace realtime {
inline constexpr std::uint8_t kSafetyDoor = 0x84;
inline constexpr std::uint8_t kJogCancel = 0x85;
inline constexpr std::uint8_t kFeedReset = 0x90;  // then +10, -10, +1, -1: 0x91 .. 0x94
inline constexpr std::uint8_t kRapid100 = 0x95;
inline constexpr std::uint8_t kRapid50 = 0x96;
inline constexpr std::uint8_t kRapid25 = 0x97;
inline constexpr std::uint8_t kSpindleReset = 0x99;  // then +10, -10, +1, -1: 0x9A .. 0x9D
inline constexpr std::uint8_t kSpindleStopToggle = 0x9E;
inline constexpr std::uint8_t kFloodToggle = 0xA0;
inline constexpr std::uint8_t kMistToggle = 0xA1;
inline constexpr std::uint8_t kSoftReset = 0x18;
}  // namespace realtime

// Why `target` is not a value the controller can be set to (feed and spindle: 10 to 200 %,
// rapid: 25, 50 or 100 %), or nothing when it is one.
std::optional<std::string> override_refusal(OverrideKind kind, std::int64_t target);

// The shortest run of override bytes that takes the controller from `from` to `target` (which
// must be reachable). The controller clamps every step to its limits, so a step past a limit
// lands on it. An unknown (or out-of-range) starting value starts with the reset to 100 %.
std::string override_steps(OverrideKind kind, std::optional<int> from, int target);

// Sets one override to `target` percent, stepping from the value last reported (or last set
// here). Unreachable targets fail with an Other error and send nothing.
asio::awaitable<Expected<void, SessionError>> set_override(SessionShared& s, OverrideKind kind,
                                                           std::int64_t target);

enum class AccessoryToggle { SpindleStop, Flood, Mist };

// Toggles the spindle stop (only during a feed hold; refused otherwise), flood or mist coolant.
asio::awaitable<Expected<void, SessionError>> toggle_accessory(SessionShared& s,
                                                               AccessoryToggle what);

// Cancels the running jog; the controller drops its queued jog motions and the session drops the
// jog commands still waiting in its own queue. Refused when the controller is not jogging.
asio::awaitable<Expected<void, SessionError>> cancel_jog(SessionShared& s);

// Opens the safety door, as the door switch would.
asio::awaitable<Expected<void, SessionError>> safety_door(SessionShared& s);

// "$X": leaves the alarm lock. An error answer fails; success clears the device error.
asio::awaitable<Expected<void, SessionError>> unlock(SessionShared& s);

// Soft reset without the cancel procedure: the reset byte, the controller's banner awaited, the
// session's count of lines in the controller forgotten (the reset discarded them), no safety
// commands. Refused while a job runs (cancel() stops a job).
asio::awaitable<Expected<void, SessionError>> reset(SessionShared& s);

// Leaves check mode ("$C"), as the link's owner (`owner`: its guard of link_owner_lock), and
// waits for the reset the controller makes on the way out.
asio::awaitable<Expected<void, SessionError>> leave_check_mode(SessionShared& s,
                                                               const async::AsyncMutex::Guard& owner);

// One program line the controller rejected in check mode.
struct CheckRejection {
    std::uint64_t line_number;  // counted from 1
    std::string line;           // the program line as given
    DeviceError error;

    friend bool operator==(const CheckRejection&, const CheckRejection&) = default;
};

// Runs `gcode` through the controller's check mode ("$C": parsed, nothing moves) and returns
// every line it rejected. Turns check mode off again, waits for the reset the controller makes
// when leaving it, and leaves the session connected and idle. Refused while a job runs, and
// before anything is sent for a line that cannot be streamed (longer than the receive buffer,
// or holding a byte the controller would act on as a realtime command).
asio::awaitable<Expected<std::vector<CheckRejection>, SessionError>> check(SessionShared& s,
                                                                           std::string gcode);

}  // namespace quillrace::grbl
