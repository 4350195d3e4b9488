// Character-level helpers shared by the response parsers (see chars.hpp).
#include "grbl/parser/chars.hpp"

#include <cstdlib>

#include <re2/re2.h>

namespace quillrace::grbl::parser {

const re2::RE2* compile_pattern(std::string_view pattern) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) std::abort();
    return re;
}

namespace {

using u8 = unsigned char;

u8 byte_at(std::string_view s, std::size_t i) { return static_cast<u8>(s[i]); }

// Length of the White_Space character encoded at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    u8 b0 = byte_at(s, 0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2 && (byte_at(s, 1) == 0x85 || byte_at(s, 1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    u8 b1 = byte_at(s, 1), b2 = byte_at(s, 2);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;                  // U+1680
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;                  // U+3000
    if (b0 != 0xE2) return 0;
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;                                   // U+2000..200A, U+2028, U+2029, U+202F
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;      // U+205F
}

// Length of the White_Space character encoded at the end of `s`, or 0. A lead byte never
// continues an earlier sequence, so a complete encoding at the end always decodes as itself.
std::size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    u8 last = byte_at(s, s.size() - 1);
    if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
    if (s.size() >= 2 && leading_space(s.substr(s.size() - 2)) == 2) return 2;
    if (s.size() >= 3 && leading_space(s.substr(s.size() - 3)) == 3) return 3;
    return 0;
}

bool is_continuation(u8 b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        u8 b = byte_at(in, i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte (which excludes overlong
        // forms, surrogates and code points above U+10FFFF).
        std::size_t len = 0;
        u8 lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; an incomplete one is replaced as a whole
        // (one U+FFFD per maximal invalid subpart) and decoding resumes at the offending byte.
        std::size_t j = i + 1;
        while (j < in.size() && j - i < len) {
            u8 c = byte_at(in, j);
            bool ok = (j == i + 1) ? (c >= lo && c <= hi) : is_continuation(c);
            if (!ok) break;
            ++j;
        }
        if (j - i == len) out.append(in.substr(i, len));
        else out += kReplacement;
        i = j;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(byte_at(text, i))) continue;
        if (chars == n) return text.substr(0, i);
        ++chars;
    }
    return text;
}

}  // namespace quillrace::grbl::parser
