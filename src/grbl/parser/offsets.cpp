// Offset, probe and parser-state lines (see offsets.hpp).
#include "grbl/parser/offsets.hpp"

#include <re2/re2.h>

#include "grbl/parser/chars.hpp"
#include "grbl/parser/numbers.hpp"

namespace quillrace::grbl::parser {
namespace {

// Matches `[G5n:x,y]` or `[G5n:x,y,z]` anywhere in a line. Groups 1 to 4 are the name and the
// values. The class [\d.-] also admits text such as "1.2.3" or "--", which parse_fixed_double then
// rejects.
const re2::RE2& offset_pattern() {
    static const re2::RE2* re =
        compile_pattern(R"(\[(G5[4-9]):([\d\.-]+),([\d\.-]+)(?:,([\d\.-]+))?\])");
    return *re;
}

// Three coordinates, then a single digit after the colon, and that digit decides
// ProbeResult::success.
const re2::RE2& probe_pattern() {
    static const re2::RE2* re =
        compile_pattern(R"(\[PRB:([\d\.-]+),([\d\.-]+),([\d\.-]+):(\d)\])");
    return *re;
}

// The greedy prefix makes the capture the last system named on the line.
const re2::RE2& active_system_pattern() {
    static const re2::RE2* re = compile_pattern(R"(.*(G5[4-9]).*)");
    return *re;
}

// Unanchored search over the whole text. groups[0] receives the full match and each later slot one
// capture; a capture that did not take part has a null data pointer.
template <std::size_t N>
bool search(const re2::RE2& re, std::string_view text, re2::StringPiece (&groups)[N]) {
    return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                    re2::RE2::UNANCHORED, groups, static_cast<int>(N));
}

std::optional<double> number(const re2::StringPiece& p) {
    return parse_fixed_double(std::string_view(p.data(), p.size()));
}

}  // namespace

std::optional<WcsOffset> parse_wcs_line(std::string_view line) {
    re2::StringPiece g[5];
    if (!search(offset_pattern(), line, g)) return std::nullopt;
    auto x = number(g[2]);
    auto y = number(g[3]);
    if (!x || !y) return std::nullopt;
    double z = 0.0;
    if (g[4].data() != nullptr) {  // the optional third value took part
        auto parsed = number(g[4]);
        if (!parsed) return std::nullopt;
        z = *parsed;
    }
    return WcsOffset{std::string(g[1].data(), g[1].size()), {*x, *y, z}};
}

std::optional<ProbeResult> parse_probe_line(std::string_view line) {
    re2::StringPiece g[5];
    if (!search(probe_pattern(), line, g)) return std::nullopt;
    auto x = number(g[1]);
    auto y = number(g[2]);
    auto z = number(g[3]);
    if (!x || !y || !z) return std::nullopt;
    // Only the digit 1 counts as success. A 0 or any other digit gives false, and the position is
    // kept.
    return ProbeResult{{*x, *y, *z}, std::string_view(g[4].data(), g[4].size()) == "1"};
}

std::optional<std::string> parse_grbl_parser_state(std::span<const std::string> response_lines) {
    re2::StringPiece g[2];
    for (const std::string& line : response_lines)
        if (search(active_system_pattern(), line, g)) return std::string(g[1].data(), g[1].size());
    return std::nullopt;
}

std::optional<int> gcode_to_p_number(std::string_view wcs_slot) {
    if (wcs_slot.size() < 2 || wcs_slot[0] != 'G') return std::nullopt;
    // parse_signed also takes a sign, so "G+55" gives 2. "G54" gives 54 - 53 = 1, while "G60" and
    // "G5" fail the range check.
    auto n = parse_signed<std::int64_t>(wcs_slot.substr(1));
    if (!n || *n < 54 || *n > 59) return std::nullopt;
    return static_cast<int>(*n - 53);
}

}  // namespace quillrace::grbl::parser
