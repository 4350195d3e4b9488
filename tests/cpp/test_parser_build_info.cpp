// Build info, messages, device names and raw-output classification.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/parser/build_info.hpp"

using namespace quillrace::grbl::parser;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Each case pairs a line with the expected version and build. The version comes before the first
// comma or second dot, and the build is the third dot-separated piece, with later pieces dropped.
// Any run of trailing ']' and ':' is trimmed. The line must begin exactly with upper-case "[VER:"
// and still hold a version after trimming, so "[VER:]]::" fails.
TEST(ParseVer, Cases) {
    struct Case {
        std::string line;
        std::optional<VersionInfo> want;
    };
    // A build of std::nullopt means there was no third piece at all, while "" means the third
    // piece was present but empty.
    const Case cases[] = {
        {"[VER:1.1h.20190825:]", VersionInfo{"1.1h", "20190825"}},
        {"[VER:1.1f.20170801:]", VersionInfo{"1.1f", "20170801"}},
        {"[VER:1.1h.20190825:My Laser]", VersionInfo{"1.1h", "20190825:My Laser"}},
        {"[VER:1.1h]", VersionInfo{"1.1h", std::nullopt}},
        {"[VER:1.1h,extra]", VersionInfo{"1.1h", std::nullopt}},
        {"[VER:1.1h.2019.x.y]", VersionInfo{"1.1h", "2019"}},  // pieces after the third drop
        {"[VER:1.1h.]", VersionInfo{"1.1h", ""}},               // empty third piece
        {"[VER:abc]", VersionInfo{"abc", std::nullopt}},
        {"[VER:1.1h.x:]:]", VersionInfo{"1.1h", "x"}},          // any mix of trailing ] and :
        {"[VER:]", std::nullopt},
        {"[VER:]]::", std::nullopt},
        {" [VER:1.1h]", std::nullopt},
        {"[ver:1.1h]", std::nullopt},
        {"[VER", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ver(c.line), c.want) << c.line;
}

// parse_version walks the lines in order and returns the version from the first line parse_ver
// accepts. So "[VER:]" is skipped and "1.1g" beats the later "1.1h". A plain banner such as "Grbl
// 1.1h" never counts.
TEST(ParseVersion, FirstVersionLineWins) {
    EXPECT_EQ(parse_version(Lines{"ok", "[VER:1.1h.20190825:]", "[OPT:V,15,128]"}), "1.1h");
    EXPECT_EQ(parse_version(Lines{"[VER:]", "[VER:1.1g]", "[VER:1.1h]"}), "1.1g");
    EXPECT_EQ(parse_version(Lines{}), std::nullopt);
    EXPECT_EQ(parse_version(Lines{"Grbl 1.1h", "ok"}), std::nullopt);
}

// The numeric version and its letter suffix are passed separately. Above 1.1 any suffix passes,
// even an empty one. At 1.1 the letter must be "g" or later in either case, so "ga" and "z" pass
// while "a", "f", "fz" and "" fail. Anything below 1.1 fails.
TEST(SingleAxisHoming, Versions) {
    struct Case {
        double num;
        std::string letter;
        bool want;
    };
    // NaN compares false with every number, and this case checks that it is still not taken as a
    // newer version.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1.1, "g", true},   {1.1, "G", true},  {1.1, "h", true},   {1.1, "z", true},
        {1.1, "ga", true},  {1.2, "", true},   {2.0, "a", true},   {1.1, "\xc3\xa9", true},
        {1.1, "f", false},  {1.1, "a", false}, {1.1, "", false},   {1.1, "fz", false},
        {0.9, "z", false},  {1.0, "z", false}, {nan, "z", false},
        {1.1 + 1e-15, "", true},    // clearly above 1.1
        {1.1 - 1e-15, "z", false},  // below and outside the tolerance
    };
    for (const Case& c : cases)
        EXPECT_EQ(version_supports_single_axis_homing(c.num, c.letter), c.want)
            << c.num << " " << c.letter;
}

// parse_opt_info reads the third comma field as a std::int64_t, and parse_opt_flags reads the
// letter field; the bracket may sit anywhere in the line. Flags must be upper-case letters with at
// most one trailing '+'. Any fields after the size must all be non-empty numbers, or both results
// are std::nullopt.
TEST(OptLine, BufferSizeAndFlags) {
    struct Case {
        std::string line;
        std::optional<std::int64_t> rx;
        std::optional<std::string> flags;
    };
    // 9223372036854775807 is the largest std::int64_t and still converts.
    const Case cases[] = {
        {"[OPT:V,15,128]", 128, "V"},
        {"[OPT:VNMHL,35,1024]", 1024, "VNMHL"},
        {"junk [OPT:V,15,128] junk", 128, "V"},
        {"[OPT:V,15,9223372036854775807]", 9223372036854775807, "V"},
        {"[OPT:V,15,99999999999999999999]", std::nullopt, "V"},  // overflow: flags still match
        {"[OPT:,15,128]", std::nullopt, std::nullopt},
        {"[OPT:VL*,15,128]", std::nullopt, std::nullopt},
        {"[OPT:v,15,128]", std::nullopt, std::nullopt},
        {"[OPT:V,15]", std::nullopt, std::nullopt},
        {"ok", std::nullopt, std::nullopt},
        // grblHAL: a `+` after the letters and more numeric fields after the buffer size.
        {"[OPT:VNML+,100,1024,3,0]", 1024, "VNML+"},
        {"[OPT:V,15,128,3]", 128, "V"},
        {"[OPT:VNML+,100,1024,3,]", std::nullopt, std::nullopt},
        {"[OPT:VNML+,100,1024,x]", std::nullopt, std::nullopt},
        {"[OPT:+,100,1024,3,0]", std::nullopt, std::nullopt},
        {"[OPT:V+L,100,1024]", std::nullopt, std::nullopt},
    };
    // Both parsers run on every line, because the overflow case satisfies one and not the other.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_opt_info(c.line), c.rx) << c.line;
        EXPECT_EQ(parse_opt_flags(c.line), c.flags) << c.line;
    }
}

// parse_opt also reports the second field. That field overflows to std::nullopt on its own while
// the flags and the third field are still given.
TEST(OptLine, PlannerBlocks) {
    EXPECT_EQ(parse_opt("[OPT:VNML+,100,1024,3,0]"), (OptionReport{"VNML+", 100, 1024}));
    EXPECT_EQ(parse_opt("[OPT:V,15,128]"), (OptionReport{"V", 15, 128}));
    EXPECT_EQ(parse_opt("[OPT:V,99999999999999999999,128]"),
              (OptionReport{"V", std::nullopt, 128}));
}

// A version line is required. The name is "Grbl" unless a non-empty FIRMWARE line appears, in any
// order. For grblHAL the version keeps its build piece but drops text after the following ':'. For
// Grbl only the bare version is kept.
TEST(ParseFirmware, NameAndVersion) {
    struct Case {
        Lines lines;
        std::optional<FirmwareInfo> want;
    };
    // A whole grblHAL build-info answer; among its many lines, only VER and FIRMWARE shape the
    // expected result.
    const Lines hal = {"[VER:1.1f.20260817:]", "[OPT:VNML+,100,1024,3,0]", "[AXS:3:XYZ]",
                       "[NEWOPT:ENUMS,RT+,TC,SED]", "[FIRMWARE:grblHAL]", "[SIGNALS:D]",
                       "[NVS STORAGE:*EEPROM]", "[DRIVER:Simulator]", "[DRIVER VERSION:260324]",
                       "ok"};
    const Case cases[] = {
        {hal, FirmwareInfo{"grblHAL", "1.1f.20260817"}},
        {{"[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"}, FirmwareInfo{"Grbl", "1.1h"}},
        {{"[FIRMWARE:grblHAL]", "[VER:1.1f.20260817:My machine]"},
         FirmwareInfo{"grblHAL", "1.1f.20260817"}},
        {{"[VER:1.1f]", "[FIRMWARE:grblHAL]"}, FirmwareInfo{"grblHAL", "1.1f"}},
        {{"[VER:1.1h.20190830:]", "[FIRMWARE:]"}, FirmwareInfo{"Grbl", "1.1h"}},
        {{"[FIRMWARE:grblHAL]", "ok"}, std::nullopt},  // no version line
        {{}, std::nullopt},
    };
    // The case is identified by its line count, since the standard library gives std::vector no
    // stream operator.
    for (const Case& c : cases) EXPECT_EQ(parse_firmware(c.lines), c.want) << c.lines.size();
}

// The text after "[MSG:" is split at its first ':' into key and value, and Unicode whitespace is
// trimmed from each. Trailing ']' characters are dropped only when they end the line. A body
// without ':' gives std::nullopt, and the line must start exactly with "[MSG:".
TEST(ParseMsg, Cases) {
    struct Case {
        std::string line;
        std::optional<Message> want;
    };
    const Case cases[] = {
        {"[MSG:Caution: Unlocked]", Message{"Caution", "Unlocked"}},
        {"[MSG:a:b:c]", Message{"a", "b:c"}},
        {"[MSG:key:value]]]", Message{"key", "value"}},
        {"[MSG: key \t:\xc2\xa0value\xe3\x80\x80]", Message{"key", "value"}},  // Unicode spaces
        {"[MSG::]", Message{"", ""}},
        {"[MSG:key:value]\r", Message{"key", "value]"}},  // the CR keeps the bracket
        {"[MSG:Reset to continue]", std::nullopt},
        {"[MSG:]", std::nullopt},
        {" [MSG:a:b]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_msg(c.line), c.want) << c.line;
}

// A message keyed MACHINE in any case, or "mechine", names the device wherever it appears; its
// value is trimmed. A longer key such as "Machines" does not count. Otherwise the first VER line
// with a build piece gives the name, even an empty one. Failing both, the fixed "Unknown Grbl
// Device" is returned.
TEST(ExtractDeviceName, Precedence) {
    struct Case {
        Lines lines;
        std::string want;
    };
    const Case cases[] = {
        {{"[MSG:MACHINE:Laser One]", "[VER:1.1h.20190825:]"}, "Laser One"},
        {{"[VER:1.1h.20190825:]", "[MSG:mechine: Two ]"}, "Two"},  // message beats an earlier VER
        {{"[MSG:Machines:x]", "[VER:1.1h.20190825:]"}, "20190825"},
        {{"[VER:1.1h.20190825:]"}, "20190825"},
        {{"[VER:1.1h]", "[VER:1.1h.]"}, ""},  // an empty build name still counts
        {{"ok"}, "Unknown Grbl Device"},
        {{}, "Unknown Grbl Device"},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_device_name(c.lines), c.want);
}

// Raw bytes are split into lines and repaired to valid UTF-8. Status reports, "ok" and "error:"
// answers are skipped, and build-info lines go through the name rules above. Otherwise the first
// non-blank line is taken as a banner, trimmed. Blank input, or input made only of recognised
// answers, gives std::nullopt.
TEST(ExtractDeviceNameFromOutput, Cases) {
    struct Case {
        std::string data;
        std::optional<std::string> want;
    };
    // 100 characters, 20 more than the 80-character cut applied to a banner.
    const std::string long_line(100, 'x');
    // 79 'x' plus two two-byte characters make 81 characters in 83 bytes; the cut keeps 80
    // characters and never splits a sequence.
    const Case cases[] = {
        {"\r\nGrbl 1.1h ['$' for help]\r\n", "Grbl 1.1h ['$' for help]"},
        {"ok\r\n<Idle|MPos:0,0,0>\r\nerror:9\r\n", std::nullopt},
        {"[VER:1.1h.20190825:]\r\n[MSG:Machine:Cutter]\r\nok\r\n", "Cutter"},
        {"[VER:1.1h.20190825:]\r\nok\r\n", "20190825"},
        {long_line + "\n", std::string(80, 'x')},
        {std::string(79, 'x') + "\xc3\xa9\xc3\xa9", std::string(79, 'x') + "\xc3\xa9"},  // chars
        // Leading garbage is looked through when classifying but stays in the name.
        {"\xff\xfe" "ok\n\0\0error:1\n\xff hello\n"s, "\xef\xbf\xbd hello"},
        {"\xff\0ok\nbanner"s, "banner"},
        {"   \n\t\r\n", std::nullopt},
        {"", std::nullopt},
        {"<Alarm>\nok", std::nullopt},
        {"<Idle|MPos:0,0,0\n", "<Idle|MPos:0,0,0"},  // not a complete report
        {"oks\n", "oks"},
        {"error\n", "error"},
        {"\xe0\x80\n", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"line\r", "line"},  // a lone final CR is whitespace to the banner fallback
    };
    for (const Case& c : cases) EXPECT_EQ(extract_device_name_from_output(c.data), c.want) << c.data;
}

// A standalone "grbl" or "grblhal" word in any case counts, but not one joined to other letters or
// to '_'. A "[GC:" bracket in either case counts anywhere, as does a VER line behind junk bytes. A
// closed report starting with Idle, Run or Alarm counts, but not Jog, an unclosed report or a
// probe line.
TEST(IsGrblOutput, Cases) {
    struct Case {
        std::string data;
        bool want;
    };
    const Case cases[] = {
        {"GRBLHAL 1.1f", true},
        {"Grbl 1.1h ['$' for help]", true},
        {"\r\ngrbl\r\n", true},
        {"<Idle,MPos:0,0,0>", true},
        {"<Run|MPos:0,0,0>", true},
        {"<alarm>", true},
        {"xx[gc:G0 G54]", true},
        {"\xff\0[VER:1.1h]"s, true},
        {"grbl_esp32", false},
        {"mygrbl", false},
        {"grblhalx", false},
        {"hello", false},
        {"<Jog|MPos:0,0,0>", false},
        {"<Idle", false},
        {"[PRB:0,0,0:1]", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_grbl_output(c.data), c.want) << c.data;
}
