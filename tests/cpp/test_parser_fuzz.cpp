// Random and adversarial input through every text parser: nothing may crash, throw, read out of
// bounds (run under the sanitizers) or take long, and a few invariants must hold whatever the
// input. Also concurrent use of the shared patterns, for the thread-sanitizer build.
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/parser/build_info.hpp"
#include "grbl/parser/chars.hpp"
#include "grbl/parser/gcode_text.hpp"
#include "grbl/parser/offsets.hpp"
#include "grbl/parser/settings.hpp"

using namespace quillrace::grbl::parser;

namespace {

// Fragments that steer random text into the parsers' interesting paths.
const char* const kFragments[] = {
    "[VER:", "[OPT:", "[MSG:", "[GC:", "[PRB:", "[G54:", "[G59:", "$13=", "$", "=", "(", ")",
    ";", ":", ",", ".", "-", "]", "<Idle|", ">", "grbl", "GRBLHAL", "ok", "error:", "G5", "G",
    "\r", "\n", "\0", "\xff", "\xef\xbf\xbd", "\xe3\x80\x80", "\xc2", "\xe2\x80", "1.1", "99999999999999999999",
    "machine", " ", "\t",
};

std::string random_text(std::mt19937& rng) {
    std::string s;
    std::size_t parts = rng() % 24;
    for (std::size_t i = 0; i < parts; ++i) {
        switch (rng() % 3) {
        case 0: s += kFragments[rng() % std::size(kFragments)]; break;
        case 1: s.push_back(static_cast<char>(rng() % 256)); break;
        default: s.append(rng() % 6, static_cast<char>('0' + rng() % 10)); break;
        }
    }
    if (rng() % 50 == 0) s.append(100000 + rng() % 1000, static_cast<char>(rng() % 256));
    return s;
}

}  // namespace

TEST(ParserFuzz, RandomInputIsHandled) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 4000; ++round) {
        std::string s = random_text(rng);
        std::vector<std::string> lines{s, random_text(rng), random_text(rng)};

        (void)parse_ver(s);
        (void)parse_version(lines);
        (void)version_supports_single_axis_homing(1.1, s);
        (void)parse_opt_info(s);
        (void)parse_opt_flags(s);
        (void)parse_msg(s);
        (void)extract_device_name(lines);
        (void)is_grbl_output(s);
        (void)parse_setting_pairs(lines);
        (void)is_report_in_inches(lines);
        (void)detect_unit_system_from_settings(lines);
        (void)parse_wcs_line(s);
        (void)parse_probe_line(s);
        (void)parse_grbl_parser_state(lines);
        (void)gcode_to_p_number(s);
        (void)split_realtime_commands(lines);

        // A device name from raw bytes is always valid UTF-8.
        if (auto name = extract_device_name_from_output(s)) {
            EXPECT_EQ(utf8_lossy(*name), *name);
        }
        // Stripping is idempotent when the result has no comment characters left.
        std::string stripped = strip_gcode_comments(s);
        EXPECT_LE(stripped.size(), s.size());
        EXPECT_EQ(trim(stripped), stripped);
        if (stripped.find_first_of("(;") == std::string::npos) {
            EXPECT_EQ(strip_gcode_comments(stripped), stripped);
        }
        EXPECT_EQ(utf8_lossy(utf8_lossy(s)), utf8_lossy(s));
    }
}

// Several runtime threads parse at once: the shared compiled patterns must give every thread the
// right answer.
TEST(ParserFuzz, ConcurrentUse) {
    const std::vector<std::string> dump{"$0=10", "$13=1", "[GC:G0 G55 G17]", "[VER:1.1h.x:]"};
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool ok = parse_opt_info("[OPT:V,15,128]") == 128 &&
                          is_report_in_inches(dump) &&
                          parse_grbl_parser_state(dump) == "G55" &&
                          parse_wcs_line("[G54:1,2,3]") == WcsOffset{"G54", {1, 2, 3}} &&
                          parse_probe_line("[PRB:1,2,3:1]") == ProbeResult{{1, 2, 3}, true} &&
                          is_grbl_output("Grbl 1.1h") &&
                          extract_device_name(dump) == "x";
                if (!ok) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
