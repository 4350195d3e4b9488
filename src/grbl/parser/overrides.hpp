// The machine-control fields of a status report that the device snapshot does not carry: the
// override values (`Ov:feed,rapid,spindle`), the triggered input pins (`Pn:`) and the accessory
// state (`A:`). Read beside the status parser, from the same report text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillrace::grbl::parser {

// Override percentages as the controller applies them. A freshly reset controller runs at 100.
struct OverrideValues {
    int feed = 100;
    int rapid = 100;
    int spindle = 100;

    friend bool operator==(const OverrideValues&, const OverrideValues&) = default;
};

// What one report says about the control fields. The controller leaves fields out to save
// bandwidth, each in its own way:
// - `Ov:` appears only on some reports; without it the values are not news (empty optional).
// - `Pn:` appears only while some pin is triggered, so a report without it says "no pin": an
//   empty string. A field that cannot be read is no news (empty optional).
// - `A:` appears only beside `Ov:` and only while something is on: `Ov:` without `A:` says
//   "all off" (empty string); a report without `Ov:` says nothing about accessories.
struct ControlFields {
    std::optional<OverrideValues> overrides;
    std::optional<std::string> pins;         // letters as reported, e.g. "XP"
    std::optional<std::string> accessories;  // letters as reported, e.g. "SF"
};

// Reads the fields from a report as received minus its line terminator. A line that is not a
// bracketed report gives an empty optional; unreadable fields are skipped.
std::optional<ControlFields> parse_control_fields(std::string_view report);

}  // namespace quillrace::grbl::parser
