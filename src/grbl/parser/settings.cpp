// Settings dump parsing and unit detection (see settings.hpp).
#include "grbl/parser/settings.hpp"

#include <cmath>

#include <re2/re2.h>

#include "grbl/parser/chars.hpp"
#include "grbl/parser/numbers.hpp"

namespace quillrace::grbl::parser {
namespace {

const re2::RE2& setting_pattern() {
    // Compiled on first call and never freed. The value group takes digits, dots and minus signs,
    // so "1-2" is captured here and left to the number conversion.
    static const re2::RE2* re = compile_pattern(R"(\$(\d+)=([\d\.-]+))");
    return *re;
}

// Whether `$13` is set, or empty when it is absent.
std::optional<bool> inches_flag(std::span<const std::string> settings_lines) {
    auto settings = parse_grbl_settings(settings_lines);
    auto it = settings.find(std::string(kReportInchesKey));
    if (it == settings.end()) return std::nullopt;
    // Truncation decides: "0.5" gives false, "1.000" and "-1" give true.
    return std::trunc(it->second) != 0.0;
}

}  // namespace

std::string_view name(UnitSystem units) {
    return units == UnitSystem::Imperial ? "imperial" : "metric";
}

std::vector<SettingPair> parse_setting_pairs(std::span<const std::string> lines) {
    std::vector<SettingPair> pairs;
    re2::StringPiece groups[3];
    for (const std::string& line : lines) {
        // The search is unanchored, so "ok $13=1" matches; only the first match in each line is
        // taken.
        if (!setting_pattern().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                     re2::RE2::UNANCHORED, groups, 3))
            continue;
        pairs.push_back({std::string(groups[1].data(), groups[1].size()),
                         std::string(groups[2].data(), groups[2].size())});
    }
    return pairs;
}

std::map<std::string, double> parse_grbl_settings(std::span<const std::string> lines) {
    std::map<std::string, double> settings;
    for (SettingPair& pair : parse_setting_pairs(lines))
        if (auto value = parse_fixed_double(pair.raw_value)) settings[std::move(pair.key)] = *value;
    return settings;
}

bool is_report_in_inches(std::span<const std::string> settings_lines) {
    // A dump without `$13` counts as not in inches.
    return inches_flag(settings_lines).value_or(false);
}

std::optional<UnitSystem> detect_unit_system_from_settings(std::span<const std::string> settings_lines) {
    auto flag = inches_flag(settings_lines);
    if (!flag) return std::nullopt;
    return *flag ? UnitSystem::Imperial : UnitSystem::Metric;
}

}  // namespace quillrace::grbl::parser
