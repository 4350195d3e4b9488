// The `$N=value` lines of the `$$` settings dump, and what the engine learns from them: whether
// positions are reported in inches (`$13`). Pure functions: no I/O, no logging, no exceptions.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillrace::grbl::parser {

// The setting that switches reports to inches.
inline constexpr std::string_view kReportInchesKey = "13";

struct SettingPair {
    std::string key;        // as written: "013" stays "013"
    std::string raw_value;  // digits, '.' and '-' as written: "250.000", maybe "1-2"

    friend bool operator==(const SettingPair&, const SettingPair&) = default;
};

enum class UnitSystem { Metric, Imperial };

// "metric" / "imperial".
std::string_view name(UnitSystem units);

// Every `$N=value` found (searched anywhere in a line), in order; other lines are skipped.
std::vector<SettingPair> parse_setting_pairs(std::span<const std::string> lines);

// The pairs whose value is a number; a later pair replaces an earlier one with the same key.
std::map<std::string, double> parse_grbl_settings(std::span<const std::string> lines);

// `$13` present and non-zero once truncated toward zero.
bool is_report_in_inches(std::span<const std::string> settings_lines);

// Imperial or metric by `$13`; empty when the dump has no `$13`.
std::optional<UnitSystem> detect_unit_system_from_settings(std::span<const std::string> settings_lines);

}  // namespace quillrace::grbl::parser
