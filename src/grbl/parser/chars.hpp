// Character-level helpers shared by the response parsers: pattern compilation, UTF-8 decoding
// and measuring, Unicode whitespace trimming and strict number conversion. Everything here works
// on raw bytes, never throws and never reads outside the given view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quillrace::grbl::parser {

// Compiles `pattern` for byte-wise matching (every byte is one character, so arbitrary device
// bytes are searched as they are and `.` never stops at an invalid UTF-8 sequence). The object is
// never destroyed: a thread still parsing while the process exits never sees it torn down. A
// pattern that fails to compile is a programming error and aborts the process.
const re2::RE2* compile_pattern(std::string_view pattern);

// Removes leading / trailing characters with the Unicode White_Space property. Bytes that are
// not a complete UTF-8 encoding of such a character stay.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters of UTF-8 text (counting every byte that does not continue a sequence).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// Whole-text conversions. A decimal that overflows becomes an infinity and one that underflows
// becomes zero, like every common float reader; anything but an optional '-', digits and one
// '.' with at least one digit is refused.
std::optional<double> to_f64(std::string_view s);
// Optional sign ('+' or '-') and ASCII digits only; out of range is refused.
std::optional<std::int64_t> to_i64(std::string_view s);

}  // namespace quillrace::grbl::parser
