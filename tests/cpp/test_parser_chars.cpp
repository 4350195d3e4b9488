// UTF-8 decoding and measuring, and whitespace trimming.
#include <string>

#include <gtest/gtest.h>

#include "grbl/parser/chars.hpp"

using namespace quillrace::grbl::parser;
using namespace std::string_literals;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xff", R},
        {"a\x80" "b", "a" + R + "b"},
        {"\xc0\xaf", R + R},                  // overlong lead bytes are never valid
        {"\xe0\x80\xaf", R + R + R},          // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},          // encoded surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xe2\x82", R},                      // truncated at the end: one replacement
        {"\xe2\x82x", R + "x"},
        {"\xf0\x9f\x98", R},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", R + "\xf0\x9f\x98\x80"},
        {"\0\0"s, "\0\0"s},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

TEST(Utf8Prefix, CountsCharacters) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("abc", 3), "abc");
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(utf8_prefix("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 3), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(Trim, UnicodeWhitespaceOnly) {
    // Every White_Space character, as UTF-8, on both sides.
    const std::string all =
        "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x85\xe2\x80\x8a\xe2\x80\xa8"
        "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
    EXPECT_EQ(trim(all + "x y" + all), "x y");
    EXPECT_EQ(trim(all), "");
    EXPECT_EQ(trim_start(" a "), "a ");
    EXPECT_EQ(trim_end(" a "), " a");
    // Look-alikes that are not whitespace: separators outside White_Space, a lone 0x85 or 0xA0
    // byte, a truncated sequence, zero-width space.
    for (std::string s : {"\x1c", "\x1f", "\x85", "\xa0", "\xe2\x80", "\xe2\x80\x8b", "\xc2"})
        EXPECT_EQ(trim(s + "x" + s), s + "x" + s) << s;
}
