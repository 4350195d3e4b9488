// Offset, probe and parser-state lines, and WCS P-numbers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/parser/offsets.hpp"

using namespace quillrace::grbl::parser;
using Lines = std::vector<std::string>;

// A "[G54:" to "[G59:" bracket anywhere in the line is accepted with two or three numbers, and a
// missing third becomes 0. Every number present must convert fully to a double. Malformed,
// overflowing or four-value lines fail, as do other codes such as G28, G53, G92 or TLO.
TEST(WcsLine, Cases) {
    struct Case {
        std::string line;
        std::optional<WcsOffset> want;
    };
    const Case cases[] = {
        {"[G54:10.000,20.000,-5.000]", WcsOffset{"G54", {10.0, 20.0, -5.0}}},
        {"[G54:0.000,0.000,0.000]", WcsOffset{"G54", {0.0, 0.0, 0.0}}},
        {"[G55:1,2]", WcsOffset{"G55", {1.0, 2.0, 0.0}}},
        {"ok [G59:-.5,5.,3]", WcsOffset{"G59", {-0.5, 5.0, 3.0}}},
        {"[G54:1.2.3,0,0]", std::nullopt},
        {"[G54:0,--,0]", std::nullopt},
        {"[G54:0,0,-]", std::nullopt},  // a third value that took part must convert
        {"[G54:1,2,3,4]", std::nullopt},
        {"[G53:1,2,3]", std::nullopt},
        {"[G28:1,2,3]", std::nullopt},
        {"[G92:1,2,3]", std::nullopt},
        {"[TLO:0.000]", std::nullopt},
        {"[G54:1]", std::nullopt},
        {"[G54:0,0," + std::string(400, '9') + "]", std::nullopt},  // too large for a double
        {"ok", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_wcs_line(c.line), c.want) << c.line;
}

// Exactly three coordinates and a one-digit flag are required. Only flag 1 means triggered, so 2
// gives false rather than std::nullopt.
TEST(ProbeLine, Cases) {
    struct Case {
        std::string line;
        std::optional<ProbeResult> want;
    };
    const Case cases[] = {
        {"[PRB:1.000,2.000,-3.500:1]", ProbeResult{{1.0, 2.0, -3.5}, true}},
        {"[PRB:0,0,0:0]", ProbeResult{{0.0, 0.0, 0.0}, false}},
        {"[PRB:1,2,3:2]", ProbeResult{{1.0, 2.0, 3.0}, false}},
        {"[PRB:1,2,3,4:1]", std::nullopt},
        {"[PRB:1,2:1]", std::nullopt},
        {"[PRB:1,2,3:11]", std::nullopt},
        {"[PRB:1,2.2.2,3:1]", std::nullopt},
        {"[PRB:1,2,3]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_probe_line(c.line), c.want) << c.line;
}

// The result is the last G54 to G59 on the first line that holds one, and a '\n' inside a string
// also starts a new line. Only the three leading characters are matched, so "G540" and "G59.1"
// count. Lower-case "g55" and G53 never match.
TEST(ParserState, ActiveSystem) {
    struct Case {
        Lines lines;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"}, "G54"},
        {{"ok", "[GC:G1 G55 G17 G21 G90 G94 M3 M9 T0 F500 S1000]"}, "G55"},
        {{"[GC:G54 G57]"}, "G57"},  // the last one on the line
        {{"G540"}, "G54"},
        {{"G59.1"}, "G59"},
        {{"[GC:G56]", "[GC:G58]"}, "G56"},
        {{"G54\nG57"}, "G54"},  // a line break ends the search's reach
        {{"x\nG57"}, "G57"},
        {{"[GC:G0 G53]", "g55"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_grbl_parser_state(c.lines), c.want);
}

// G54 to G59 map to P1 to P6, so G57 is 4. One '+' and leading zeros are allowed. Whitespace, a
// '-', a decimal part, lower-case 'g' or an overflowing number give std::nullopt.
TEST(PNumber, Cases) {
    struct Case {
        std::string slot;
        std::optional<int> want;
    };
    const Case cases[] = {
        {"G54", 1},           {"G57", 4},           {"G59", 6},           {"G+54", 1},
        {"G054", 1},          {"G0000059", 6},      {"g54", std::nullopt}, {"G54.1", std::nullopt},
        {" G54", std::nullopt}, {"G54 ", std::nullopt}, {"G-54", std::nullopt},
        {"G53", std::nullopt}, {"G60", std::nullopt}, {"G", std::nullopt}, {"", std::nullopt},
        {"G+", std::nullopt}, {"G+-54", std::nullopt}, {"G--54", std::nullopt},
        {"G99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(gcode_to_p_number(c.slot), c.want) << c.slot;
}
