// Comment stripping and realtime-command splitting.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/parser/gcode_text.hpp"

using namespace quillrace::grbl::parser;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Each "(" is removed up to the first ")" after it, with no nesting. Then the line is cut at the
// first ';' left, and Unicode whitespace is trimmed. An unclosed "(" stays as text, yet a later
// ';' still cuts.
TEST(StripComments, Cases) {
    struct Case {
        std::string line;
        std::string want;
    };
    const Case cases[] = {
        {"G1 X10 (move) Y20 ; to the corner", "G1 X10  Y20"},
        {"(header)", ""},
        {"G1 X1 (a;b) Y2", "G1 X1  Y2"},  // parentheses go before the ';' cut
        {"((a))", ")"},                   // no nesting
        {"G1 (a (b) c) X1", "G1  c) X1"},
        {"G1 (unclosed ; x", "G1 (unclosed"},
        {"G1 (unclosed", "G1 (unclosed"},
        {"G1 (a) (unclosed", "G1  (unclosed"},
        {"G1 ) X1", "G1 ) X1"},
        {"()G0()X1()", "G0X1"},
        {"G0 X1 ; a (b) c", "G0 X1"},
        {"", ""},
        {";only a comment", ""},
        {"  G0 X1  ", "G0 X1"},
        {"\t\r\nG0\v\f \r\n", "G0"},
        {"\xc2\xa0G0\xe2\x80\x83(c)\xe3\x80\x80", "G0"},  // Unicode spaces, also around a comment
        {"\x1fG0\x1f", "\x1fG0\x1f"},                     // not White_Space
        {"G0\0X1 (\0)"s, "G0\0X1"s},
        {"\xffG0 (\xff) ;\xff", "\xffG0"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_gcode_comments(c.line), c.want) << c.line;

    // The two-argument overload writes into the given buffer, replacing what it held rather than
    // appending to it.
    std::string buffer = "left over from before";
    strip_gcode_comments("  G1 (x) X2 ", buffer);
    EXPECT_EQ(buffer, "G1  X2");
    strip_gcode_comments("G0", buffer);
    EXPECT_EQ(buffer, "G0");
}

TEST(SplitRealtime, KeepsOrderInBothLists) {
    EXPECT_EQ(split_realtime_commands(Lines{"G1 X1", "?", "!", "G1 X2", "~"}),
              (RealtimeSplit{{"G1 X1", "G1 X2"}, {"?", "!", "~"}}));
    EXPECT_EQ(split_realtime_commands(Lines{"? ", "", "??", "\x18", "$X"}),
              (RealtimeSplit{{"? ", "", "??", "\x18", "$X"}, {}}));
    EXPECT_EQ(split_realtime_commands(Lines{}), RealtimeSplit{});
}
