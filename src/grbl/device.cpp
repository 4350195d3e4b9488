// Names and text form of the device value types.
#include "grbl/device.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

namespace quillrace::grbl {
namespace {

// Indexed by the numeric value of DeviceStatus, so the entries must follow the enum's order; entry
// 0 is also the fallback for out-of-range values.
constexpr std::array<std::string_view, kDeviceStatusCount> kDisplay{
    "Unknown", "Idle", "Run", "Hold", "Jog", "Alarm", "Door", "Check",
    "Home", "Sleep", "Tool", "Queue", "Lock", "Unlock", "Cycle", "Test"};
constexpr std::array<std::string_view, kDeviceStatusCount> kUpper{
    "UNKNOWN", "IDLE", "RUN", "HOLD", "JOG", "ALARM", "DOOR", "CHECK",
    "HOME", "SLEEP", "TOOL", "QUEUE", "LOCK", "UNLOCK", "CYCLE", "TEST"};

}  // namespace

// A status byte past the last enumerator (for example one cast from a raw value of 16 or more)
// yields "Unknown" rather than reading past the table.
std::string_view display_name(DeviceStatus status) {
    auto i = static_cast<std::size_t>(status);
    return i < kDisplay.size() ? kDisplay[i] : kDisplay[0];
}

std::string_view upper_name(DeviceStatus status) {
    auto i = static_cast<std::size_t>(status);
    return i < kUpper.size() ? kUpper[i] : kUpper[0];
}

namespace {

void append_escaped_code_point(std::string& out, unsigned cp) {
    switch (cp) {
        case '\0': out += "\\0"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    }
}

// Works on UTF-8 bytes: C0 controls and DEL are single bytes, C1 controls are 0xC2 0x80-0x9F.
// Other bytes, including those of printable non-ASCII characters, are copied unchanged.
std::string quoted(std::string_view text) {
    std::string out;
    // Room for the two quotes only; each escape makes the result longer than this.
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            append_escaped_code_point(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_escaped_code_point(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string to_string(const DeviceError& error) {
    return fmt::format("DeviceError(code={}, title={})", error.code, quoted(error.title));
}

std::string to_string(const DeviceState& state) {
    // An absent feed rate is written as None, a present one as Some(n), for example Some(1500).
    if (state.feed_rate)
        return fmt::format("DeviceState(status={}, feed_rate=Some({}))", display_name(state.status),
                           *state.feed_rate);
    return fmt::format("DeviceState(status={}, feed_rate=None)", display_name(state.status));
}

}  // namespace quillrace::grbl
