// Answers of the `$#` (work coordinate offsets), probing and `$G` (parser state) commands, and
// the P-number of a work coordinate system for `G10 L2 P...`. Pure functions: no I/O, no
// logging, no exceptions; unusable input gives an empty optional.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillrace::grbl::parser {

using Coords = std::array<double, 3>;

struct WcsOffset {
    std::string name;  // "G54" ... "G59"
    Coords offset;

    friend bool operator==(const WcsOffset&, const WcsOffset&) = default;
};

struct ProbeResult {
    Coords position;
    bool success;

    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// `[G54:10.000,20.000,-5.000]` -> {"G54", {10, 20, -5}}; a missing Z is 0.
std::optional<WcsOffset> parse_wcs_line(std::string_view line);

// `[PRB:1.000,2.000,-3.500:1]` -> {{1, 2, -3.5}, true}.
std::optional<ProbeResult> parse_probe_line(std::string_view line);

// The active system of the first `$G` line naming one (its last G54..G59 token).
std::optional<std::string> parse_grbl_parser_state(std::span<const std::string> response_lines);

// "G54" -> 1 ... "G59" -> 6.
std::optional<int> gcode_to_p_number(std::string_view wcs_slot);

}  // namespace quillrace::grbl::parser
