// Command templates: defaults, overrides, placeholder rendering and the offset command.
#include "grbl/dialect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillrace::grbl {
namespace {

using V = PlaceholderValue;

// Bindings form a list of name/value pairs, so one name can repeat; expected holds the output or,
// in the error test, the error text.
struct RenderCase {
    std::string tmpl;
    PlaceholderBindings bindings;
    std::string expected;
};

// Power is rounded ties-to-even, so 255.5 gives S256 and 0.5 gives S0; number values drop ".0"
// (F1500, F0 for -0.0) while decimals keep it (X10.0). An integer with .2f gives T3.00, and a text
// value under a numeric or :s spec renders as nothing.
TEST(RenderTemplate, FillsPlaceholders) {
    const Dialect d;
    const double inf = std::numeric_limits<double>::infinity();
    const RenderCase cases[] = {
        // The defaults as the machine operations fill them.
        {d.move_to, {{"speed", V::number(1500.0)}, {"x", V::decimal(10.0)}, {"y", V::decimal(12.25)}},
         "$J=G90 G21 F1500 X10.0 Y12.25"},
        {d.laser_on, {{"power", V::decimal(255.5)}}, "M4 S256"},
        {d.laser_on, {{"power", V::decimal(0.5)}}, "M4 S0"},
        {d.focus_laser_on, {{"power", V::decimal(255.6)}}, "M3 S256"},
        {d.tool_change, {{"tool_number", V::integer(3)}}, "T3"},
        {"T{tool_number:.2f}", {{"tool_number", V::integer(3)}}, "T3.00"},
        {d.probe_cycle,
         {{"axis_letter", V::text("Z")}, {"max_travel", V::decimal(-10.0)}, {"feed_rate", V::number(100.0)}},
         "G38.2 Z-10.0 F100"},
        {d.home_axis, {{"axis_letter", V::text("Y")}}, "$HY"},
        {"$H{axis_letter:s}", {{"axis_letter", V::text("X")}}, "$H"},
        {d.jog, {{"speed", V::number(-0.0)}}, "$J=G91 G21 F0"},
        // Plain decimals: one fractional digit when integral below 1e16, else shortest text.
        {"{a} {b} {c} {d} {e} {f}",
         {{"a", V::decimal(-0.0)}, {"b", V::decimal(0.1)}, {"c", V::decimal(1e-7)},
          {"d", V::decimal(2e16)}, {"e", V::decimal(9999999999999998.0)}, {"f", V::decimal(-12.5)}},
         "-0.0 0.1 0.0000001 20000000000000000 9999999999999998.0 -12.5"},
        {"{a} {b} {c} {d} {e}",
         {{"a", V::number(0.25)}, {"b", V::number(-7.0)}, {"c", V::number(2e16)},
          {"d", V::integer(-42)}, {"e", V::integer(std::numeric_limits<std::int64_t>::min())}},
         "0.25 -7 20000000000000000 -42 -9223372036854775808"},
        {"{n} {i} {m} {p}",
         {{"n", V::decimal(std::nan(""))}, {"i", V::number(inf)}, {"m", V::decimal(-inf)},
          {"p", V::number(-std::nan(""))}},
         "NaN inf -inf NaN"},
        // Fixed precision rounds the exact binary value, ties to even.
        {"{a:.0f} {b:.0f} {c:.3f} {d:.+2f} {e:.1f} {f:.2f} {g:.0f}",
         {{"a", V::decimal(2.5)}, {"b", V::decimal(3.5)}, {"c", V::decimal(1.0)},
          {"d", V::number(1.005)}, {"e", V::decimal(0.25)}, {"f", V::decimal(-0.001)},
          {"g", V::decimal(std::nan(""))}},
         "2 4 1.000 1.00 0.2 -0.00 NaN"},
        // Any other spec writes the shortest text without the integral special cases.
        {"{x:} {x:.f} {x:.-1f} {x:.2e} {x:5} {t:.1f}",
         {{"x", V::decimal(10.0)}, {"t", V::text("ignored")}}, "10 10 10 10 10 "},
        // The first binding of a name wins; braces outside placeholders.
        {"G1 X{x} }", {{"x", V::decimal(1.5)}, {"x", V::decimal(2.0)}}, "G1 X1.5 }"},
        {"$X", {}, "$X"},
        {"", {}, ""},
    };
    // Each case must succeed; on failure the message shows the template and the error text.
    for (const RenderCase& c : cases) {
        auto r = render_template(c.tmpl, c.bindings);
        ASSERT_TRUE(r.has_value()) << c.tmpl << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.tmpl;
    }
}

TEST(RenderTemplate, ReportsErrors) {
    const RenderCase cases[] = {
        {"G1 X{x", {{"x", V::decimal(1)}}, R"(unterminated placeholder in template "G1 X{x")"},
        {"M3 \"{\\\t\x01", {}, R"(unterminated placeholder in template "M3 \"{\\\t\u{1}")"},
        {"G0 X{q}", {{"x", V::decimal(1)}}, "no value for placeholder {q}"},
        {"{{x}}", {{"x", V::decimal(1)}}, "no value for placeholder {{x}"},
        {"G0 {}", {{"x", V::decimal(1)}}, "no value for placeholder {}"},
        {"S{p:.65536f}", {{"p", V::decimal(1)}}, "format precision in '.65536f' exceeds 65535 digits"},
        {"S{p:.99999999999999999999999f}", {{"p", V::decimal(1)}},
         "format precision in '.99999999999999999999999f' exceeds 65535 digits"},
        // A line break from the template or a text value would become two lines on the wire.
        {"$H{a}", {{"a", V::text("X\nM3")}}, R"(rendered command contains a line break: "$HX\nM3")"},
        {"M5\r", {}, R"(rendered command contains a line break: "M5\r")"},
    };
    for (const RenderCase& c : cases) {
        auto r = render_template(c.tmpl, c.bindings);
        // If rendering unexpectedly succeeds, the produced command is printed.
        ASSERT_FALSE(r.has_value()) << c.tmpl << " gave " << *r;
        EXPECT_EQ(r.error(), c.expected) << c.tmpl;
    }
}

// -1e308 is an integer of 309 digits, so the length is 1 sign + 309 digits + 1 point + 65535 zeros
// = 65846.
TEST(RenderTemplate, LargestPrecisionRenders) {
    auto r = render_template("{p:.65535f}", {{"p", V::decimal(-1e308)}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1 + 309 + 1 + 65535u);
    // The digits are the exact binary value, not 1 followed by 308 zeros.
    EXPECT_TRUE(r->starts_with("-1000000000000000010979063629440455417404923096773118463368106829031575"));
    EXPECT_EQ(r->substr(310), "." + std::string(65535, '0'));
}

// With z absent, each plain "Z{z}" word and the space before it are removed, wherever it stands
// and however often. A Z placeholder with a format spec is kept and renders as zero, giving
// Z0.000.
TEST(RenderSetWcsOffset, DropsTheZWordWhenAbsent) {
    const Dialect d;
    struct Case {
        std::string tmpl;
        std::optional<double> z;
        std::string expected;
    };
    const Case cases[] = {
        {d.set_wcs_offset, std::nullopt, "G10 L2 P1 X10.0 Y20.0"},
        {d.set_wcs_offset, 0.5, "G10 L2 P1 X10.0 Y20.0 Z0.5"},
        {"G10 L20 P{p_num} Z{z} X{x} Y{y}", std::nullopt, "G10 L20 P1 X10.0 Y20.0"},
        {"Z{z}G10 L2 P{p_num} X{x}Y{y}Z{z}", std::nullopt, "G10 L2 P1 X10.0Y20.0"},
        {"G10 L2 P{p_num} X{x} Y{y} Z{z:.3f}", std::nullopt, "G10 L2 P1 X10.0 Y20.0 Z0.000"},
    };
    for (const Case& c : cases) {
        // The offset number 1 fills p_num, and 10.0 and 20.0 render as decimals for x and y.
        auto r = render_set_wcs_offset(c.tmpl, 1, 10.0, 20.0, c.z);
        ASSERT_TRUE(r.has_value()) << c.tmpl << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.tmpl;
    }
    // A malformed template fails with the same message render_template gives.
    auto bad = render_set_wcs_offset("G10 P{p", 1, 0, 0, std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), R"(unterminated placeholder in template "G10 P{p")");
}

// Only exact, case-sensitive matches of template keys replace a field, so "Jog", unknown keys and
// the list-valued safety_off_commands key are ignored. An empty map gives the defaults, where
// emergency_stop is unset and the safety-off list is just M5.
TEST(DialectTemplates, OverridesOnlyKnownKeysExactly) {
    const Dialect defaults;
    Dialect d = Dialect::from_templates({{"jog", "$J=G91 F{speed}"},
                                         {"emergency_stop", "M112"},
                                         {"Jog", "ignored"},
                                         {"safety_off_commands", "ignored"},
                                         {"unknown", "ignored"}});
    Dialect expected;
    expected.jog = "$J=G91 F{speed}";
    expected.emergency_stop = "M112";
    EXPECT_EQ(d, expected);
    EXPECT_EQ(defaults.safety_off_commands, std::vector<std::string>{"M5"});
    EXPECT_FALSE(defaults.emergency_stop.has_value());
    EXPECT_EQ(Dialect::from_templates({}), defaults);
}

// The defaults report no error. A template with \n or \r is reported under its key, its value
// quoted and escaped, and a safety_off_commands entry gets its own wording naming that list.
TEST(DialectTemplates, LineBreaksAreRefusedByKey) {
    EXPECT_EQ(Dialect{}.line_break_error(), std::nullopt);
    EXPECT_EQ(Dialect::from_templates({{"emergency_stop", "M5\nM112"}}).line_break_error(),
              R"(dialect template 'emergency_stop' contains a line break: "M5\nM112")");
    EXPECT_EQ(Dialect::from_templates({{"laser_off", "M5\r"}}).line_break_error(),
              R"(dialect template 'laser_off' contains a line break: "M5\r")");
    Dialect d;
    d.safety_off_commands = {"M5", "M9\n"};
    EXPECT_EQ(d.line_break_error(),
              R"(dialect 'safety_off_commands' entry contains a line break: "M9\n")");
}

}  // namespace
}  // namespace quillrace::grbl
