// Character-level helpers shared by the response parsers: pattern compilation, UTF-8 decoding
// and measuring, and Unicode whitespace trimming. Everything here works
// on raw bytes, never throws and never reads outside the given view.
#pragma once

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

}  // namespace quillrace::grbl::parser
