// Device value types: defaults, equality (NaN entries never equal) and the text form.
#include <cmath>

#include <gtest/gtest.h>

#include "grbl/device.hpp"
#include "grbl/session/error.hpp"

using namespace quillrace::grbl;

// Per these checks, a default state equals a fresh one, prints an Unknown status and a None feed
// rate, and keeps its wco at the origin; a set feed rate prints inside Some(...).
TEST(DeviceState, DefaultsAndText) {
    DeviceState s;
    EXPECT_EQ(s, DeviceState{});
    EXPECT_EQ(to_string(s), "DeviceState(status=Unknown, feed_rate=None)");
    s.status = DeviceStatus::Run;
    s.feed_rate = 1500;
    EXPECT_EQ(to_string(s), "DeviceState(status=Run, feed_rate=Some(1500))");
    EXPECT_EQ(s.wco, (Position{0.0, 0.0, 0.0}));
}

// Matching NaN entries in both states still make them unequal, matching 1.0 entries make them
// equal again, and one extra nullopt entry breaks equality through the length alone.
TEST(DeviceState, NanEntryNeverEqual) {
    DeviceState a, b;
    a.work_pos[1] = std::nan("");
    b.work_pos[1] = std::nan("");
    EXPECT_NE(a, b);
    b.work_pos[1] = 1.0;
    a.work_pos[1] = 1.0;
    EXPECT_EQ(a, b);
    a.work_pos.push_back(std::nullopt);
    EXPECT_NE(a, b);
}

TEST(SessionError, DisplayTexts) {
    EXPECT_EQ(SessionError::timeout().display(), "operation timed out");
    EXPECT_EQ(SessionError::buffer_stall("x").display(), "buffer stall: x");
    EXPECT_EQ(SessionError::connection("c").display(), "c");
}

TEST(DeviceError, TextQuotesTheTitle) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hard Limit", R"(DeviceError(code=1, title="Hard Limit"))"},
        {"Probe Fail — Final", R"(DeviceError(code=1, title="Probe Fail — Final"))"},
        {"a\"b\\c", R"(DeviceError(code=1, title="a\"b\\c"))"},
        {std::string("\n\r\t\0\x1b\x7f", 6), R"(DeviceError(code=1, title="\n\r\t\0\u{1b}\u{7f}"))"},
        {"x\xc2\x85y\xc2\xa0", "DeviceError(code=1, title=\"x\\u{85}y\xc2\xa0\")"},
    };
    for (const auto& [title, text] : cases) EXPECT_EQ(to_string(DeviceError{1, title, ""}), text);
    // A negative code and an empty title still print, the title as empty quotes.
    EXPECT_EQ(to_string(DeviceError{-1, "", ""}), R"(DeviceError(code=-1, title=""))");
}
