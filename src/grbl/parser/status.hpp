// The status report parser: turns a realtime status report such as
// `<Idle|MPos:10,20,30|FS:0,0>` into a new DeviceState built on a base snapshot. Fields a report
// leaves out keep the base's values; anything unusable is skipped, never reported as an error.
#pragma once

#include <optional>
#include <string_view>

#include "grbl/device.hpp"

namespace quillrace::grbl::parser {

// Millimetres per inch, for devices that report positions in inches ($13=1).
inline constexpr double kMillimetresPerInch = 25.4;

// The state word of a report (`Idle`, `Hold`, `Alarm`, ...), compared without regard to ASCII
// case; anything else, including the empty word, is Unknown.
DeviceStatus status_from_word(std::string_view word);

// Axis values of one report field named `name` (`MPos`, `WPos` or `WCO`): three entries, or four
// when the device reports a fourth axis. Absent when the field has another name or no values.
std::optional<Position> parse_axis_values(std::string_view field, std::string_view name);

// `text` is the report as received minus its line terminator; `report_in_inches` converts the
// positions it carries to millimetres. Returns `base` updated by the report; a line that is not a
// bracketed report returns `base` unchanged.
DeviceState parse_state(std::string_view text, const DeviceState& base, bool report_in_inches);

}  // namespace quillrace::grbl::parser
