// Fuzz target: the status report parser. The first byte picks the inch flag and the base state
// (the default one, or one with an error, four-axis lists and an absent offset entry); the rest
// is the report as received. Besides not crashing, the result must follow the parser's shape
// rules: a text that is not a bracketed report gives the base back unchanged, and a report leaves
// the three position lists of one common length, at least three.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "grbl/parser/errors.hpp"
#include "grbl/parser/status.hpp"

using namespace quillrace::grbl;
using quillrace::fuzz::check;

namespace {

DeviceState base_state(bool rich) {
    DeviceState s;
    if (!rich) return s;
    s.status = DeviceStatus::Run;
    s.error = parser::alarm_code_to_device_error("2");
    s.machine_pos = {1.0, 2.0, 3.0, 4.0};
    s.work_pos = {0.5, std::nullopt, 1.5};
    s.wco = {0.5, std::nullopt, 1.5};
    s.feed_rate = 1200;
    s.buffer_available = 15;
    return s;
}

bool is_report(std::string_view t) {
    return t.size() >= 2 && t.front() == '<' && t.back() == '>';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool inches = data[0] & 1;
    const DeviceState base = base_state(data[0] & 2);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    DeviceState got = parser::parse_state(text, base, inches);
    if (!is_report(text)) {
        check(got == base, "a text that is not a report changed the state");
    } else {
        check(got.machine_pos.size() >= 3, "fewer than three axes after a report");
        check(got.machine_pos.size() == got.work_pos.size() &&
                  got.work_pos.size() == got.wco.size(),
              "position lists of different lengths after a report");
    }

    // The pieces the parser is built from, on the same bytes.
    (void)parser::status_from_word(text);
    for (std::string_view name : {"MPos", "WPos", "WCO"}) {
        if (auto axes = parser::parse_axis_values(text, name)) {
            check(axes->size() == 3 || axes->size() == 4, "axis list of an odd length");
        }
    }
    check(parser::error_code_to_device_error(text).title.size() > 0, "error record without title");
    check(parser::alarm_code_to_device_error(text).title.size() > 0, "alarm record without title");
    return 0;
}
