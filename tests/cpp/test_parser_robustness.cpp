// Device bytes are untrusted: the status parser and the code lookups must take any input without
// crashing, reading out of bounds or taking long. Random bytes and random splices of report
// fragments, with a fixed seed so a failure repeats; run under ASan/UBSan by the sanitizer build.
// Also concurrent use from several threads, for the thread-sanitizer build.
#include <random>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "grbl/parser/errors.hpp"
#include "grbl/parser/status.hpp"

using namespace quillrace::grbl;
using namespace quillrace::grbl::parser;

namespace {

const std::string_view kFragments[] = {
    "<", ">", "|", ":", ",", ".", "-", "+", "Idle", "Alarm", "Hold:0", "MPos:", "WPos:", "WCO:",
    "FS:", "Bf:", "1", "0", "12.5", "1.", "99999999999999999999", "-9223372036854775808",
    "2147483648", "\r", "\n", std::string_view("\0", 1), "\xff", "\xc2\x85", "\xe2\x80\x94", " ",
};

std::string random_bytes(std::mt19937& rng, std::size_t max_len) {
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(len(rng), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    return s;
}

std::string random_report(std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> count(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kFragments) - 1);
    std::string s = "<";
    for (std::size_t i = count(rng); i > 0; --i) s += kFragments[pick(rng)];
    return s + ">";
}

void exercise(std::string_view text, const DeviceState& base, bool inches) {
    DeviceState s = parse_state(text, base, inches);
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
        EXPECT_GE(s.machine_pos.size(), 3u);
        EXPECT_EQ(s.machine_pos.size(), s.work_pos.size());
        EXPECT_EQ(s.machine_pos.size(), s.wco.size());
    }
    for (std::string_view name : {"MPos", "WPos", "WCO"}) {
        if (auto p = parse_axis_values(text, name)) {
            EXPECT_TRUE(p->size() == 3 || p->size() == 4);
        }
    }
    (void)status_from_word(text);
    EXPECT_FALSE(error_code_to_device_error(text).title.empty());
    EXPECT_FALSE(alarm_code_to_device_error(text).title.empty());
}

}  // namespace

TEST(ParserRobustness, RandomInput) {
    std::mt19937 rng(20261213);
    DeviceState odd;  // a base with lists of unusual lengths and absent entries
    odd.machine_pos = {};
    odd.work_pos = {1.0, std::nullopt, 2.0, 3.0, 4.0};
    odd.wco = {std::nullopt};
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = random_bytes(rng, 64);
        std::string report = random_report(rng);
        bool inches = (i & 1) != 0;
        exercise(bytes, DeviceState{}, inches);
        exercise("<" + bytes + ">", odd, inches);
        exercise(report, i % 3 ? DeviceState{} : odd, inches);
        // Field payloads on their own, as the axis and code parsers see them.
        exercise(report.substr(1, report.size() - 2), odd, inches);
    }
    // One very long line: linear-time matching, no recursion on input.
    std::string huge = "<Idle|MPos:" + std::string(1 << 20, '9') + ",1,1|" +
                       std::string(1 << 20, '|') + "FS:" + std::string(1 << 18, '1') + ">";
    exercise(huge, odd, true);
}

// Sessions parse on several runtime threads at once; the shared compiled patterns must be safe to
// use concurrently (this is what the thread-sanitizer build checks).
TEST(ParserRobustness, ConcurrentUse) {
    const std::string_view report = "<Run|MPos:1,2,3|FS:1500,0|Bf:15,128|WCO:1,1,1>";
    const DeviceState expected = parse_state(report, DeviceState{}, false);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (parse_state(report, DeviceState{}, false) != expected) ++mismatches[t];
                if (alarm_code_to_device_error("1").code != 1) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    EXPECT_EQ(expected.work_pos, (Position{0.0, 1.0, 2.0}));
}
