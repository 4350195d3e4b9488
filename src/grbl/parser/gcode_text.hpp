// Command-text handling before anything is written to the controller: removing comments from a
// G-code line (run on every streamed job line, so it is a single hand-written pass) and
// separating GRBL's single-character realtime commands from ordinary lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillrace::grbl::parser {

// Removes every `(...)` comment (no nesting; an unclosed `(` stays), then cuts at the first `;`,
// then trims Unicode whitespace from both ends. Inner whitespace is kept as it is.
std::string strip_gcode_comments(std::string_view line);
// The same, writing into `out` (replacing its contents) so a caller can reuse one buffer;
// `line` must not point into `out`.
void strip_gcode_comments(std::string_view line, std::string& out);

// True for a byte the controller takes out of the stream as a realtime command wherever it
// appears, even inside a line: `?`, `!`, `~`, 0x18 (soft reset) and every byte from 0x80 up.
constexpr bool is_realtime_byte(std::uint8_t b) {
    return b == '?' || b == '!' || b == '~' || b == 0x18 || b >= 0x80;
}

// Exactly "?", "~" or "!".
bool is_realtime_command(std::string_view line);

struct RealtimeSplit {
    std::vector<std::string> gcode;
    std::vector<std::string> realtime;

    friend bool operator==(const RealtimeSplit&, const RealtimeSplit&) = default;
};

// Realtime commands in one list, every other line (empty ones too) in the other, both in order.
RealtimeSplit split_realtime_commands(std::span<const std::string> lines);

}  // namespace quillrace::grbl::parser
