// Settings dump parsing and unit detection.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/parser/settings.hpp"

using namespace quillrace::grbl::parser;
using Lines = std::vector<std::string>;

TEST(SettingPairs, OrderAndSearch) {
    // Lines that do not match, such as "bogus", are skipped, and the remaining pairs keep their
    // input order.
    EXPECT_EQ(parse_setting_pairs(Lines{"$0=10", "$13=1", "bogus", "$1=25"}),
              (std::vector<SettingPair>{{"0", "10"}, {"13", "1"}, {"1", "25"}}));
    // Text before the dollar sign is tolerated, and the value ends at the first character that is
    // not a digit, dot or minus. So "-5x" gives "-5". An empty key ("$=1") or an empty value
    // ("$7=") drops the line.
    EXPECT_EQ(parse_setting_pairs(Lines{"ok $100=250.000 (x steps/mm)", "$013=1-2", "$$=1",
                                        "$$5=.", "$=1", "$7=", "$9=-5x"}),
              (std::vector<SettingPair>{{"100", "250.000"}, {"013", "1-2"}, {"5", "."}, {"9", "-5"}}));
    EXPECT_TRUE(parse_setting_pairs(Lines{}).empty());
}

TEST(GrblSettings, NumericValuesOnly) {
    auto s = parse_grbl_settings(
        Lines{"$13=1", "$13=0", "$1=1-2", "$2=.", "$3=-", "$4=-.5", "$5=5.", "$6=007", "$7=1.2.3"});
    // A repeated key keeps its last value, so $13 ends as 0. Values that are not single numbers
    // ("1-2", ".", "-", "1.2.3") are left out.
    EXPECT_EQ(s, (std::map<std::string, double>{{"13", 0.0}, {"4", -0.5}, {"5", 5.0}, {"6", 7.0}}));
    // A value too large for a double is unusable; one too small reads as zero.
    auto extreme = parse_grbl_settings(Lines{"$1=" + std::string(400, '9'),
                                             "$2=-0." + std::string(400, '0') + "1"});
    EXPECT_EQ(extreme.count("1"), 0u);
    ASSERT_EQ(extreme.count("2"), 1u);
    EXPECT_EQ(extreme["2"], 0.0);
    // Underflow keeps the sign, giving negative zero.
    EXPECT_TRUE(std::signbit(extreme["2"]));
}

TEST(Units, FromReportInchesSetting) {
    struct Case {
        Lines lines;
        bool inches;
        std::optional<UnitSystem> units;
    };
    // In these cases a value of magnitude at least 1 means inches (2 and -1 do, 0.5 and -0.9 do
    // not). The last $13 decides, and without a numeric $13 the unit system is unknown.
    const Case cases[] = {
        {{"$13=1"}, true, UnitSystem::Imperial},
        {{"$13=1.0"}, true, UnitSystem::Imperial},
        {{"$13=2"}, true, UnitSystem::Imperial},
        {{"$13=-1"}, true, UnitSystem::Imperial},
        {{"$13=0"}, false, UnitSystem::Metric},
        {{"$13=0.5"}, false, UnitSystem::Metric},
        {{"$13=-0.9"}, false, UnitSystem::Metric},
        {{"$13=1", "$13=0"}, false, UnitSystem::Metric},
        {{"$013=1"}, false, std::nullopt},   // keys are compared as written
        {{"$13=1-2"}, false, std::nullopt},  // not a number, so absent
        {{"$130=1"}, false, std::nullopt},
        {{}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // The first line names the failing case; an empty case prints nothing.
        EXPECT_EQ(is_report_in_inches(c.lines), c.inches) << (c.lines.empty() ? "" : c.lines[0]);
        EXPECT_EQ(detect_unit_system_from_settings(c.lines), c.units);
    }
    EXPECT_EQ(name(UnitSystem::Metric), "metric");
    EXPECT_EQ(name(UnitSystem::Imperial), "imperial");
}
