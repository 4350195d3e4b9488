// Dialect defaults and overrides, and the placeholder renderer.
#include "grbl/dialect.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quillrace::grbl {

namespace {

// Largest fraction length a ".Nf" spec may ask for; it also bounds the buffer fixed_text
// allocates.
constexpr std::size_t kMaxPrecision = 65535;

// NaN and the infinities are written the same way with or without a precision.
std::optional<std::string> non_finite_text(double v) {
    // NaN is tested first because it fails every ordered comparison, so the infinity sign test
    // below would misread it.
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
    return std::nullopt;
}

// Fixed notation with exactly `precision` fraction digits, for example (2.5, 1) gives "2.5" and
// (1.0, 1) gives "1.0"; the buffer is sized so to_chars cannot run out of room, and the resize
// trims the unused zero bytes.
std::string fixed_text(double v, int precision) {
    if (auto s = non_finite_text(v)) return *s;
    // Up to 309 integer digits, a sign and a point, plus the requested fraction.
    std::string out(320 + static_cast<std::size_t>(precision), '\0');
    auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, precision);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

// The 1e16 limit keeps the int64 cast in plain_text within range; larger or fractional values go
// to shortest_text instead.
bool is_integral_below_1e16(double v) {
    return std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16;
}

// Parses a ".Nf" / ".+Nf" spec into N; nullopt for any other spec.
std::optional<std::size_t> fixed_precision(std::string_view spec) {
    // The shortest valid spec is three characters, as in ".2f"; ".f" and "2f" fail here, and ".+f"
    // fails once the sign is removed and no digits remain.
    if (spec.size() < 3 || spec.front() != '.' || spec.back() != 'f') return std::nullopt;
    std::string_view digits = spec.substr(1, spec.size() - 2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Saturate: anything beyond the supported maximum is reported, whatever its size.
        n = n > kMaxPrecision ? n : n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

// Fixed notation with no precision gives the shortest digits that read back to the same double,
// for example 0.1 gives "0.1" and 1e-7 gives "0.0000001"; 400 bytes holds the longest such form of
// any finite double.
std::string shortest_text(double v) {
    if (auto s = non_finite_text(v)) return *s;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string quoted_literal(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // Only control bytes without a short escape above reach this branch.
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // A C1 control character (U+0080..U+009F) in UTF-8.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Each template field is set through its member pointer; `emergency_stop` is read separately
// because it is optional, and `safety_off_commands` is never taken from this map.
Dialect Dialect::from_templates(const std::map<std::string, std::string, std::less<>>& templates) {
    Dialect d;
    for (const auto& [key, field] : kDialectTemplates)
        if (auto it = templates.find(key); it != templates.end()) d.*field = it->second;
    if (auto it = templates.find("emergency_stop"); it != templates.end()) d.emergency_stop = it->second;
    return d;
}

// The checks run in field order, then `emergency_stop`, then the safety-off list, and the first
// offender found is the one reported.
std::optional<std::string> Dialect::line_break_error() const {
    auto complaint = [](std::string_view key, const std::string& text) {
        return fmt::format("dialect template '{}' contains a line break: {}", key,
                           quoted_literal(text));
    };
    for (const auto& [key, field] : kDialectTemplates)
        if (has_line_break(this->*field)) return complaint(key, this->*field);
    if (emergency_stop && has_line_break(*emergency_stop))
        return complaint("emergency_stop", *emergency_stop);
    for (const std::string& cmd : safety_off_commands)
        if (has_line_break(cmd))
            return fmt::format("dialect 'safety_off_commands' entry contains a line break: {}",
                               quoted_literal(cmd));
    return std::nullopt;
}

// Text holds neither numeric alternative, so callers must rule it out first, as formatted_text
// does.
double PlaceholderValue::as_double() const {
    if (const auto* d = std::get_if<double>(&value_)) return *d;
    return static_cast<double>(std::get<std::int64_t>(value_));
}

std::string PlaceholderValue::plain_text() const {
    // Integral values differ by kind: decimal(10) gives "10.0" and number(1500) gives "1500";
    // non-integral ones such as 2.5 give "2.5" for both kinds.
    switch (kind_) {
        case Kind::Text: return std::get<std::string>(value_);
        case Kind::Integer: return std::to_string(std::get<std::int64_t>(value_));
        case Kind::Decimal: {
            double v = std::get<double>(value_);
            return is_integral_below_1e16(v) ? fixed_text(v, 1) : shortest_text(v);
        }
        case Kind::Number: {
            double v = std::get<double>(value_);
            return is_integral_below_1e16(v) ? std::to_string(static_cast<std::int64_t>(v))
                                             : shortest_text(v);
        }
    }
    return {};
}

Expected<std::string, std::string> PlaceholderValue::formatted_text(std::string_view spec) const {
    // A Text value with a spec renders as nothing at all.
    if (kind_ == Kind::Text) return std::string();
    double v = as_double();
    auto precision = fixed_precision(spec);
    // Any spec that is not ".Nf", including an empty one, takes the shortest text, so decimal(10)
    // under "{x:}" gives "10" rather than the "10.0" of plain_text.
    if (!precision) return shortest_text(v);
    if (*precision > kMaxPrecision)
        return Unexpected{fmt::format("format precision in '{}' exceeds {} digits", spec, kMaxPrecision)};
    return fixed_text(v, static_cast<int>(*precision));
}

// Braces cannot be escaped: the first '}' after a '{' closes the placeholder, and a '}' found
// outside a placeholder is copied as text; for example "M4 S{power:.0f}" with power 255.4 renders
// as "M4 S255".
Expected<std::string, std::string> render_template(std::string_view tmpl,
                                                   const PlaceholderBindings& bindings) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = tmpl.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, open - pos));
        std::size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos)
            return Unexpected{"unterminated placeholder in template " + quoted_literal(tmpl)};

        std::string_view placeholder = tmpl.substr(open + 1, close - open - 1);
        std::string_view name = placeholder;
        std::optional<std::string_view> spec;
        // The name is split at the first colon only, so any further colons stay in the spec.
        if (auto colon = placeholder.find(':'); colon != std::string_view::npos) {
            name = placeholder.substr(0, colon);
            spec = placeholder.substr(colon + 1);
        }
        const PlaceholderBinding* binding = nullptr;
        for (const PlaceholderBinding& b : bindings)
            if (b.name == name) {
                binding = &b;
                break;
            }
        if (!binding) return Unexpected{fmt::format("no value for placeholder {{{}}}", name)};

        if (spec) {
            auto text = binding->value.formatted_text(*spec);
            if (!text) return Unexpected{std::move(text).error()};
            out += *text;
        } else {
            out += binding->value.plain_text();
        }
        pos = close + 1;
    }
    // A host template or a text value with LF or CR would become several lines on the wire.
    if (has_line_break(out))
        return Unexpected{"rendered command contains a line break: " + quoted_literal(out)};
    return out;
}

Expected<std::string, std::string> render_set_wcs_offset(std::string_view tmpl, std::int64_t p_num,
                                                         double x, double y,
                                                         std::optional<double> z) {
    std::string text(tmpl);
    // Without z, each " Z{z}" is removed first, then any remaining bare "Z{z}" becomes a space,
    // then the ends are trimmed, so the default template renders as "G10 L2 P{p_num} X{x} Y{y}".
    if (!z) {
        auto replace_all = [&](std::string_view from, std::string_view to) {
            for (std::size_t at = text.find(from); at != std::string::npos;
                 at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        replace_all(" Z{z}", "");
        replace_all("Z{z}", " ");
        auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
        std::size_t first = 0, last = text.size();
        while (first < last && blank(static_cast<unsigned char>(text[first]))) ++first;
        while (last > first && blank(static_cast<unsigned char>(text[last - 1]))) --last;
        text = text.substr(first, last - first);
    }
    // z is still bound, as 0.0, when absent, so any "{z}" that survived the removal renders as
    // "0.0" instead of failing the lookup.
    return render_template(text, {{"p_num", PlaceholderValue::integer(p_num)},
                                  {"x", PlaceholderValue::decimal(x)},
                                  {"y", PlaceholderValue::decimal(y)},
                                  {"z", PlaceholderValue::decimal(z.value_or(0.0))}});
}

}  // namespace quillrace::grbl
