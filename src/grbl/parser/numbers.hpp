// Strict number conversions for device text: the whole text must be the number, nothing is
// trimmed, and a value that does not fit is a failure rather than a clamped or wrapped result.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace quillrace::grbl::parser {

// An optional leading '+' or '-' followed by one or more ASCII digits and nothing else.
template <class T>
std::optional<T> parse_signed(std::string_view text) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // from_chars takes a '-' but not a '+': hand it the digits, keeping a leading minus.
    std::string_view number = text.front() == '-' ? text : digits;
    T value{};
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// A decimal in positional notation: an optional '-', digits, an optional point and fraction
// ("1.", "-0.5", "12"). A value too large for a double is a failure; one too small to represent
// rounds to zero of the same sign.
inline std::optional<double> parse_fixed_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    double value = 0.0;
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (end != last) return std::nullopt;
    if (ec == std::errc()) return value;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: an integer part of only zeros means the value underflowed.
    std::string_view whole = text.substr(text.front() == '-' ? 1 : 0);
    whole = whole.substr(0, whole.find('.'));
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    return text.front() == '-' ? -0.0 : 0.0;
}

}  // namespace quillrace::grbl::parser
