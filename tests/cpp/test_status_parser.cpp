// The status report parser: state words, field handling, position derivation, inch conversion
// and the lines that must leave the base untouched.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "grbl/parser/errors.hpp"
#include "grbl/parser/status.hpp"

using namespace quillrace::grbl;
using namespace quillrace::grbl::parser;

namespace {

// N stands for an absent axis entry: position lists hold optional doubles, so an entry can be
// missing rather than zero.
constexpr std::nullopt_t N = std::nullopt;

// Starts from a default DeviceState and lets the lambda edit it, so a base or an expectation can
// be written as one expression.
DeviceState with(std::function<void(DeviceState&)> edit) {
    DeviceState s;
    edit(s);
    return s;
}

// A base with every field set, to show which fields a report changes and which it keeps.
DeviceState busy_base() {
    return with([](DeviceState& s) {
        s.status = DeviceStatus::Run;
        s.error = DeviceError{7, "t", "d"};
        s.machine_pos = {5.0, 6.0, 7.0};
        s.work_pos = {4.0, 5.0, 6.0};
        s.wco = {1.0, 1.0, 1.0};
        s.feed_rate = 100;
        s.spindle_speed = 2000;
        s.buffer_available = 3;
        s.buffer_rx_available = 4;
    });
}

// One table row: the report line, the state handed to the parser as its base, whether the report's
// values are in inches, and the edits that turn a copy of the base into the expected result.
struct Case {
    const char* name;
    std::string_view text;
    DeviceState base;
    bool inches;
    std::function<void(DeviceState&)> expect;  // applied to a copy of the base
};

}  // namespace

TEST(StatusParser, Reports) {
    const DeviceState plain;
    // An offset of 1 on each axis, so the cases below can show positions being derived from it.
    const DeviceState offset = with([](DeviceState& s) { s.wco = {1.0, 1.0, 1.0}; });
    const Case cases[] = {
        {"machine position derives work position", "<Idle|MPos:10,20,30>", plain, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {10.0, 20.0, 30.0};
             s.work_pos = {10.0, 20.0, 30.0};
         }},
        {"work position plus offset", "<Run|WPos:1.000,2.000,3.000|FS:1500,12000>", offset, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Run;
             s.work_pos = {1.0, 2.0, 3.0};
             // The machine position is work position plus the base offset: 1+1, 2+1, 3+1 gives 2,
             // 3, 4.
             s.machine_pos = {2.0, 3.0, 4.0};
             // Only the first FS value is taken; spindle_speed keeps the base's value.
             s.feed_rate = 1500;
         }},
        {"both positions give the offset", "<Idle|MPos:1,2,3|WPos:0,0,0>", plain, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {1.0, 2.0, 3.0};
             s.work_pos = {0.0, 0.0, 0.0};
             // The offset is machine minus work: 1−0, 2−0, 3−0.
             s.wco = {1.0, 2.0, 3.0};
         }},
        {"reported offset wins over the reported work position",
         "<Idle|MPos:5,5,5|WPos:0,0,0|WCO:1,2,3>", plain, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {5.0, 5.0, 5.0};
             s.wco = {1.0, 2.0, 3.0};
             // The reported WCO replaces the reported work position, which is derived again as
             // machine minus offset: 5−1, 5−2, 5−3 gives 4, 3, 2.
             s.work_pos = {4.0, 3.0, 2.0};
         }},
        {"four axes widen every list", "<Idle|MPos:1,2,3,4>", plain, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {1.0, 2.0, 3.0, 4.0};
             s.work_pos = {1.0, 2.0, 3.0, 4.0};
             // A four-value list widens the other lists too; the offset is padded with zeros.
             s.wco = {0.0, 0.0, 0.0, 0.0};
         }},
        {"fifth value dropped, two values padded", "<Idle|MPos:1,2,3,4,5|WCO:1,1>", plain, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {1.0, 2.0, 3.0, 4.0};
             s.wco = {1.0, 1.0, 0.0, 0.0};
             // MPos keeps four values and drops the fifth, and WCO 1,1 is padded to 1,1,0,0, so
             // work is 1−1, 2−1, 3−0, 4−0, which is 0, 1, 3, 4.
             s.work_pos = {0.0, 1.0, 3.0, 4.0};
         }},
        {"later field of the same kind wins; signs, trailing point", "<Jog|MPos:1,1,1|MPos:-1.,2.5,-0>",
         plain, false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Jog;
             s.machine_pos = {-1.0, 2.5, -0.0};
             // −0.0 and 0.0 compare equal, so this holds whatever sign the subtraction yields.
             s.work_pos = {-1.0, 2.5, 0.0};
         }},
        {"state word case and remainder", "<hold:0|MPos:0,0,0>", plain, false,
         [](DeviceState& s) {
             // The state word matches regardless of case, and the text after its colon is ignored
             // for this state.
             s.status = DeviceStatus::Hold;
             s.machine_pos = {0.0, 0.0, 0.0};
             s.work_pos = {0.0, 0.0, 0.0};
         }},
        {"empty pieces are dropped", "<|Door:1||Bf:15,128|>", busy_base(), false,
         [](DeviceState& s) {
             // Leading, doubled and trailing separators are skipped; the busy base's positions and
             // feed stay as they were, with only the status and both buffer counts replaced.
             s.status = DeviceStatus::Door;
             s.buffer_available = 15;
             s.buffer_rx_available = 128;
         }},
        {"unknown word replaces the base status; other fields ignored",
         "<Busy|F:100|Pn:XYZ|Ov:100,100,100|A:SF|MPos:|MPos:a,b|mpos:1,2,3|WPos:1|FS:500.5,0|Bf:15|Bf:1,99999999999999999999>",
         busy_base(), false, [](DeviceState& s) { s.status = DeviceStatus::Unknown; }},
        {"feed overflow ignored, spindle speed never taken",
         "<Idle|FS:99999999999999999999,5|FS:x FS:42,7>", busy_base(), false,
         [](DeviceState& s) {
             // The first FS overflows and is ignored, and the piece with junk before its numbers
             // still yields 42; spindle speed stays at the base's 2000.
             s.status = DeviceStatus::Idle;
             s.feed_rate = 42;
         }},
        {"alarm with code", "<Alarm:2|MPos:0,0,0>", busy_base(), false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Alarm;
             // The alarm code after the colon is mapped to an error that replaces the base's.
             s.error = alarm_code_to_device_error("2");
             s.machine_pos = {0.0, 0.0, 0.0};
             // Work is derived from the base offset of 1: 0−1 on each axis.
             s.work_pos = {-1.0, -1.0, -1.0};
         }},
        {"bare alarm keeps the base error", "<Alarm>", busy_base(), false,
         [](DeviceState& s) { s.status = DeviceStatus::Alarm; }},
        {"empty alarm code", "<Alarm:>", busy_base(), false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Alarm;
             // Even an empty code replaces the base error.
             s.error = alarm_code_to_device_error("");
         }},
        {"empty report pads the lists", "<>",
         with([](DeviceState& s) { s.machine_pos = {N}; s.work_pos = {}; s.wco = {1.0, 2.0}; }),
         false,
         [](DeviceState& s) {
             // An empty report still pads every list to three entries; the absent entry stays
             // absent and is not turned into zero.
             s.machine_pos = {N, 0.0, 0.0};
             s.work_pos = {0.0, 0.0, 0.0};
             s.wco = {1.0, 2.0, 0.0};
         }},
        {"absent offset entry: work position not derived", "<Idle|MPos:1,2,3>",
         with([](DeviceState& s) { s.wco = {0.0, N, 0.0}; s.work_pos = {9.0, 9.0}; }), false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {1.0, 2.0, 3.0};
             // With an absent offset entry no work position is derived; the base's two entries are
             // only padded.
             s.work_pos = {9.0, 9.0, 0.0};
         }},
        {"work position with incomplete offset derives nothing", "<Idle|WPos:1,2,3>",
         with([](DeviceState& s) { s.wco = {N, 0.0, 0.0}; }), false,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             // The machine position stays at the base's, since one offset entry is missing.
             s.work_pos = {1.0, 2.0, 3.0};
         }},
        {"inches: reported lists converted, base offset kept", "<Idle|MPos:1,2,4>", plain, true,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             // Each reported value is multiplied by 25.4, the millimetres in an inch.
             s.machine_pos = {1.0 * 25.4, 2.0 * 25.4, 4.0 * 25.4};
             s.work_pos = s.machine_pos;
         }},
        {"inches: base offset in mm is not converted again", "<Idle|WPos:1,0,0>", offset, true,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.work_pos = {25.4, 0.0, 0.0};
             // Work 25.4, 0, 0 plus the base offset of 1, which is already in millimetres, gives
             // 26.4, 1, 1.
             s.machine_pos = {26.4, 1.0, 1.0};
         }},
        {"inches: reported offset converted", "<Idle|MPos:2,2,2|WCO:1,1,1>", plain, true,
         [](DeviceState& s) {
             s.status = DeviceStatus::Idle;
             s.machine_pos = {50.8, 50.8, 50.8};
             s.wco = {25.4, 25.4, 25.4};
             // Both reported lists are converted before work is derived: 50.8−25.4 on each axis.
             s.work_pos = {50.8 - 25.4, 50.8 - 25.4, 50.8 - 25.4};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expectation starts as a copy of the base, so any field a case leaves alone must come
        // back unchanged.
        DeviceState expected = c.base;
        c.expect(expected);
        DeviceState got = parse_state(c.text, c.base, c.inches);
        // On failure this prints the parsed state; the field-by-field checks that follow name
        // which field differs.
        EXPECT_EQ(got, expected) << to_string(got);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(got.machine_pos, expected.machine_pos);
        EXPECT_EQ(got.work_pos, expected.work_pos);
        EXPECT_EQ(got.wco, expected.wco);
    }
}

TEST(StatusParser, NotAReportReturnsTheBase) {
    const DeviceState base = busy_base();
    // Only a line that is exactly one bracketed report counts; a carriage return, a space or a
    // missing bracket rejects it, and inches mode converts nothing either.
    const std::string_view lines[] = {
        "", "<", ">", "Idle|MPos:1,2,3", "<Idle|MPos:1,2,3>\r", "<Idle|MPos:1,2,3> ",
        " <Idle>", "<Idle", "Idle>", "ok", "[MSG:x]",
    };
    for (std::string_view line : lines) {
        SCOPED_TRACE(std::string(line));
        EXPECT_EQ(parse_state(line, base, true), base);
    }
    // Not even padding happens for a line that is not a report.
    DeviceState shortlists = with([](DeviceState& s) { s.wco = {}; });
    // The empty offset list stays empty, so padding comes only with a parsed report.
    EXPECT_TRUE(parse_state("Idle", shortlists, false).wco.empty());
}

TEST(StatusParser, StatusWords) {
    // Words must match whole, ignoring case: a trailing space, a prefix or an embedded NUL all
    // give Unknown.
    const std::pair<std::string_view, DeviceStatus> words[] = {
        {"Idle", DeviceStatus::Idle},     {"RUN", DeviceStatus::Run},
        {"hold", DeviceStatus::Hold},     {"Jog", DeviceStatus::Jog},
        {"Alarm", DeviceStatus::Alarm},   {"Door", DeviceStatus::Door},
        {"Check", DeviceStatus::Check},   {"Home", DeviceStatus::Home},
        {"Sleep", DeviceStatus::Sleep},   {"Tool", DeviceStatus::Tool},
        {"Queue", DeviceStatus::Queue},   {"Lock", DeviceStatus::Lock},
        {"UnLock", DeviceStatus::Unlock}, {"Cycle", DeviceStatus::Cycle},
        {"test", DeviceStatus::Test},     {"", DeviceStatus::Unknown},
        {"Idle ", DeviceStatus::Unknown}, {"Idl", DeviceStatus::Unknown},
        {"Unknown", DeviceStatus::Unknown}, {std::string_view("IDLE\0", 5), DeviceStatus::Unknown},
    };
    for (auto [word, status] : words) {
        SCOPED_TRACE(std::string(word));
        EXPECT_EQ(status_from_word(word), status);
    }
}

TEST(StatusParser, AxisValues) {
    // Fewer than three values are padded with zeros to three, and more than four are cut to four.
    EXPECT_EQ(parse_axis_values("MPos:1,2", "MPos"), (Position{1.0, 2.0, 0.0}));
    EXPECT_EQ(parse_axis_values("WCO:1,2,3,4,5", "WCO"), (Position{1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(parse_axis_values("WPos:-1.5,2.,3", "WPos"), (Position{-1.5, 2.0, 3.0}));
    // A value far too small for a double rounds to zero; one far too large is unusable.
    std::string tiny = "MPos:0." + std::string(400, '0') + "1,1,1";
    EXPECT_EQ(parse_axis_values(tiny, "MPos"), (Position{0.0, 1.0, 1.0}));
    std::string huge = "MPos:" + std::string(400, '9') + ",1,1";
    // A value that overflows a double rejects the whole list, unlike one that underflows.
    EXPECT_EQ(parse_axis_values(huge, "MPos"), std::nullopt);
    // These are rejected: a single value, an empty or non-numeric first value, a name in the wrong
    // case or a different name, and a name with a prefix.
    for (std::string_view bad : {"MPos:", "MPos", "MPos:1", "mpos:1,2", "WPos:1,2", "MPos:,1,2",
                                 "MPos:a,1,2", "XMPos:1,2,3"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(parse_axis_values(bad, "MPos"), std::nullopt);
    }
    // The values are searched after the name, not anchored to it.
    EXPECT_EQ(parse_axis_values("MPos:x:1,2", "MPos"), (Position{1.0, 2.0, 0.0}));
}

TEST(StatusParser, NanPositionStaysUnequal) {
    DeviceState base;
    base.wco = {std::nan(""), 0.0, 0.0};
    // The NaN offset is subtracted into work position 0, as 1 − NaN.
    DeviceState got = parse_state("<Idle|MPos:1,2,3>", base, false);
    EXPECT_TRUE(std::isnan(*got.work_pos[0]));
    // NaN never equals itself, so the whole state compares unequal even to itself.
    EXPECT_NE(got, got);
}
