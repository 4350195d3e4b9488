// Fuzz target: every parser of device answers and command text (build info, messages, settings,
// offsets, probe results, parser state, comments, realtime commands). The input is used whole by
// the parsers of one line and cut at line feeds for those of a whole answer. Besides not
// crashing, a few rules must hold whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "grbl/parser/build_info.hpp"
#include "grbl/parser/chars.hpp"
#include "grbl/parser/gcode_text.hpp"
#include "grbl/parser/offsets.hpp"
#include "grbl/parser/settings.hpp"

using namespace quillrace::grbl::parser;
using quillrace::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = quillrace::fuzz::split_lines(text);

    // Build information and messages.
    (void)parse_ver(text);
    (void)parse_version(lines);
    (void)parse_opt_info(text);
    (void)parse_opt_flags(text);
    (void)parse_msg(text);
    (void)version_supports_single_axis_homing(1.1, text);
    (void)extract_device_name(lines);
    (void)is_grbl_output(text);
    if (auto name = extract_device_name_from_output(text))
        check(utf8_lossy(*name) == *name, "device name is not valid UTF-8");

    // Settings.
    check(parse_setting_pairs(lines).size() <= lines.size(), "more settings than lines");
    check(parse_grbl_settings(lines).size() <= lines.size(), "more settings than lines");
    (void)is_report_in_inches(lines);
    (void)detect_unit_system_from_settings(lines);

    // Offsets, probe results and the parser state.
    (void)parse_wcs_line(text);
    (void)parse_probe_line(text);
    (void)parse_grbl_parser_state(lines);
    if (auto p = gcode_to_p_number(text)) check(*p >= 1 && *p <= 6, "P number out of G54..G59");

    // Command text.
    std::string stripped = strip_gcode_comments(text);
    std::string reused = "left over";
    strip_gcode_comments(text, reused);
    check(reused == stripped, "the two forms of comment stripping differ");
    check(stripped.size() <= text.size(), "stripping made the line longer");
    check(stripped.find(';') == std::string::npos, "a ';' comment survived");
    check(trim(stripped) == stripped, "stripped line not trimmed");
    if (auto open = stripped.find('('); open != std::string::npos)
        check(stripped.find(')', open) == std::string::npos, "a closed '(...)' comment survived");

    RealtimeSplit split = split_realtime_commands(lines);
    check(split.gcode.size() + split.realtime.size() == lines.size(), "lines lost in the split");
    for (const auto& r : split.realtime) check(is_realtime_command(r), "non-realtime line moved");
    for (const auto& g : split.gcode) check(!is_realtime_command(g), "realtime line left behind");
    return 0;
}
