// The command dialect: one command template per machine operation, with built-in defaults the
// host's dialect data may replace, and the rendering of `{name}` / `{name:.Nf}` placeholders
// with typed values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grbl/result.hpp"

namespace quillrace::grbl {

struct Dialect {
    std::string home_all = "$H";
    std::string home_axis = "$H{axis_letter}";
    std::string move_to = "$J=G90 G21 F{speed} X{x} Y{y}";
    std::string jog = "$J=G91 G21 F{speed}";
    std::string clear_alarm = "$X";
    std::string laser_on = "M4 S{power:.0f}";
    std::string laser_off = "M5";
    std::string focus_laser_on = "M3 S{power:.0f}";
    std::string tool_change = "T{tool_number}";
    std::string set_wcs_offset = "G10 L2 P{p_num} X{x} Y{y} Z{z}";
    std::string probe_cycle = "G38.2 {axis_letter}{max_travel} F{feed_rate}";
    std::vector<std::string> safety_off_commands{"M5"};
    std::optional<std::string> emergency_stop;

    // The defaults, with every single-template key (the eleven templates and `emergency_stop`)
    // present in `templates` replaced by its text; other keys are ignored.
    static Dialect from_templates(const std::map<std::string, std::string, std::less<>>& templates);

    // A command GRBL would read as several lines breaks character counting (each line earns its
    // own answer), so no template or safety-off command may contain LF or CR. Returns the
    // complaint about the first one that does, naming its key.
    std::optional<std::string> line_break_error() const;

    bool operator==(const Dialect&) const = default;
};

// The eleven single-template keys of the host's dialect mapping with their fields, in field order.
inline constexpr std::pair<std::string_view, std::string Dialect::*> kDialectTemplates[] = {
    {"home_all", &Dialect::home_all},
    {"home_axis", &Dialect::home_axis},
    {"move_to", &Dialect::move_to},
    {"jog", &Dialect::jog},
    {"clear_alarm", &Dialect::clear_alarm},
    {"laser_on", &Dialect::laser_on},
    {"laser_off", &Dialect::laser_off},
    {"focus_laser_on", &Dialect::focus_laser_on},
    {"tool_change", &Dialect::tool_change},
    {"set_wcs_offset", &Dialect::set_wcs_offset},
    {"probe_cycle", &Dialect::probe_cycle},
};

// Every key the host's dialect mapping may hold: the templates, the safety-off list and the
// optional emergency stop.
inline constexpr auto kDialectKeys = [] {
    std::array<std::string_view, std::size(kDialectTemplates) + 2> keys{};
    std::size_t i = 0;
    for (const auto& entry : kDialectTemplates) keys[i++] = entry.first;
    keys[i++] = "safety_off_commands";
    keys[i++] = "emergency_stop";
    return keys;
}();

// A typed value for one placeholder.
class PlaceholderValue {
public:
    enum class Kind { Decimal, Number, Integer, Text };

    static PlaceholderValue decimal(double v) { return {Kind::Decimal, v}; }  // positions, power
    static PlaceholderValue number(double v) { return {Kind::Number, v}; }    // speeds, feeds
    static PlaceholderValue integer(std::int64_t v) { return {Kind::Integer, v}; }
    static PlaceholderValue text(std::string v) { return {Kind::Text, std::move(v)}; }

    Kind kind() const { return kind_; }
    // The value's text for a placeholder with no format spec.
    std::string plain_text() const;
    // The value's text for a placeholder with format spec `spec` (possibly empty), or an
    // error text for a precision the renderer does not support.
    Expected<std::string, std::string> formatted_text(std::string_view spec) const;

private:
    PlaceholderValue(Kind kind, std::variant<double, std::int64_t, std::string> v)
        : kind_(kind), value_(std::move(v)) {}
    double as_double() const;

    Kind kind_;
    std::variant<double, std::int64_t, std::string> value_;
};

struct PlaceholderBinding {
    std::string name;
    PlaceholderValue value;
};
using PlaceholderBindings = std::vector<PlaceholderBinding>;

// Fills the `{name}` and `{name:spec}` placeholders of `tmpl` from `bindings` (first binding of
// a name wins). Fails with "unterminated placeholder in template \"...\"", "no value for
// placeholder {name}", or when the result contains a line break.
Expected<std::string, std::string> render_template(std::string_view tmpl,
                                                   const PlaceholderBindings& bindings);

// Renders the `set_wcs_offset` template; without `z` the " Z{z}" word is dropped first.
Expected<std::string, std::string> render_set_wcs_offset(std::string_view tmpl, std::int64_t p_num,
                                                         double x, double y,
                                                         std::optional<double> z);

// Shortest round-trip text of `v` in positional notation ("0.0000001", "NaN", "-inf").
std::string shortest_text(double v);

// `s` between double quotes with backslash, double quote and control characters escaped.
std::string quoted_literal(std::string_view s);

bool has_line_break(std::string_view s);

}  // namespace quillrace::grbl
