// Build info, messages, device name and raw-output classification (see build_info.hpp).
#include "grbl/parser/build_info.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <re2/re2.h>

#include "grbl/parser/chars.hpp"
#include "grbl/parser/numbers.hpp"

namespace quillrace::grbl::parser {
namespace {

// Each tag is checked with `starts_with` at the very start of the line, so a line with leading
// spaces or other text before the tag is not parsed as a VER or MSG line.
constexpr std::string_view kVerTag = "[VER:";
constexpr std::string_view kMsgTag = "[MSG:";

// GRBL's three fields, or grblHAL's: letters marked with `+` and numeric fields after the
// buffer size.
const re2::RE2& option_pattern() {
    // Compiled once and kept for the life of the process. The flags may end in '+', and any extra
    // numeric fields are accepted but not captured. Because the search is unanchored, text around
    // the report does not matter; "[OPT:VL,15,128]" gives flags "VL", then 15 and 128.
    static const re2::RE2* re =
        compile_pattern(R"(\[OPT:([A-Z]+|[A-Z]+\+),(\d+),(\d+)(?:,\d+)*\])");
    return *re;
}

const re2::RE2& device_output_pattern() {
    // Case-insensitive. One hit anywhere is enough: the word grbl or grblhal, a status report
    // opening with one of the listed states, or a VER, OPT, MSG or GC tag.
    static const re2::RE2* re = compile_pattern(
        R"((?i)\bgrbl(?:hal)?\b|<(?:Idle|Run|Hold|Alarm|Home)[,|>]|\[(?:VER|OPT|MSG|GC):)");
    return *re;
}

// These views point into the caller's text without copying, so a result must not outlive the
// string it came from.
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }
std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Searches the option pattern; `groups` receives the whole match and the three captures.
bool match_option(std::string_view line, re2::StringPiece (&groups)[4]) {
    // With four slots, slot 0 gets the whole match and slots 1 to 3 get the captures that
    // `parse_opt` reads.
    return option_pattern().Match(piece(line), 0, line.size(), re2::RE2::UNANCHORED, groups, 4);
}

bool is_name_key(std::string_view key) {
    // The length check rejects most keys before any copy is made. Only ASCII letters are lowered,
    // so "MACHINE" matches either accepted spelling.
    if (key.size() != 7) return false;
    std::string lower(key);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "machine" || lower == "mechine";
}

// Lines of decoded text split at LF, with a CR right before each LF dropped; a trailing LF does
// not start another line.
std::vector<std::string> split_output_lines(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "", "b". Only one CR directly before
    // an LF is dropped; a final piece with no LF is kept unchanged.
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace

std::optional<VersionInfo> parse_ver(std::string_view line) {
    // Trailing ']' and ':' are stripped together, so "[VER:1.1f.X:]" leaves "1.1f.X".
    if (!line.starts_with(kVerTag)) return std::nullopt;
    std::string_view rest = line.substr(kVerTag.size());
    while (!rest.empty() && (rest.back() == ']' || rest.back() == ':')) rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;

    // A comma takes precedence over dots: "[VER:1.1f,abc]" gives version "1.1f" and no build name.
    if (std::size_t comma = rest.find(','); comma != std::string_view::npos)
        return VersionInfo{std::string(rest.substr(0, comma)), std::nullopt};

    // With fewer than two dots the whole rest is the version, for example "1.1f".
    std::size_t dot1 = rest.find('.');
    if (dot1 == std::string_view::npos) return VersionInfo{std::string(rest), std::nullopt};
    std::size_t dot2 = rest.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return VersionInfo{std::string(rest), std::nullopt};
    // Three or more pieces: "major.minor" and the third piece as the build name.
    std::size_t dot3 = rest.find('.', dot2 + 1);
    // "1.1f.ABC.x" gives version "1.1f" and build "ABC", and later pieces are ignored. Colons are
    // not split here, so "1.1f.ABC:My machine" keeps "ABC:My machine" as the build name.
    std::string_view build = rest.substr(dot2 + 1, dot3 == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : dot3 - dot2 - 1);
    return VersionInfo{std::string(rest.substr(0, dot2)), std::string(build)};
}

std::optional<std::string> parse_version(std::span<const std::string> response_lines) {
    // The first line that parses as VER wins, even if its version text is odd.
    for (const std::string& line : response_lines)
        if (auto info = parse_ver(line)) return std::move(info->version);
    return std::nullopt;
}

bool version_supports_single_axis_homing(double version_num, std::string_view version_letter) {
    // 1.1 compares equal through the epsilon test, so the letter decides. (1.1, "h") and (1.1,
    // "G") are true; (1.1, "f"), (1.1, "") and 1.0 are false.
    if (version_num > 1.1) return true;
    if (!(std::fabs(version_num - 1.1) < std::numeric_limits<double>::epsilon()) ||
        version_letter.empty())
        return false;
    std::string lower(version_letter);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Byte-wise comparison, so any non-ASCII letter sorts after `g`.
    return std::string_view(lower).compare("g") >= 0;
}

std::optional<OptionReport> parse_opt(std::string_view line) {
    re2::StringPiece groups[4];
    // Returns nullopt when no OPT report appears anywhere in the line. The third capture becomes
    // `rx_buffer_size`.
    if (!match_option(line, groups)) return std::nullopt;
    return OptionReport{std::string(view(groups[1])), parse_signed<std::int64_t>(view(groups[2])),
                        parse_signed<std::int64_t>(view(groups[3]))};
}

std::optional<std::int64_t> parse_opt_info(std::string_view line) {
    if (auto opt = parse_opt(line)) return opt->rx_buffer_size;
    return std::nullopt;
}

std::optional<std::string> parse_opt_flags(std::string_view line) {
    if (auto opt = parse_opt(line)) return std::move(opt->flags);
    return std::nullopt;
}

std::optional<Message> parse_tagged_line(std::string_view line) {
    // The minimum is "[", a one-character key, ":" and "]". The split is at the first colon:
    // "[A:b:c]" gives key "A" and value "b:c", and the value may be empty.
    if (line.size() < 4 || line.front() != '[' || line.back() != ']') return std::nullopt;
    std::string_view body = line.substr(1, line.size() - 2);
    const std::size_t colon = body.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    return Message{std::string(body.substr(0, colon)), std::string(body.substr(colon + 1))};
}

std::optional<FirmwareInfo> parse_firmware(std::span<const std::string> build_info) {
    std::optional<VersionInfo> ver;
    std::optional<std::string> name;
    for (const std::string& line : build_info) {
        // Keeps the first VER line, plus the first FIRMWARE tag whose trimmed value is not empty.
        if (!ver) ver = parse_ver(line);
        if (auto tagged = parse_tagged_line(line); !name && tagged && tagged->key == "FIRMWARE" &&
                                                   !trim(tagged->value).empty())
            name = std::string(trim(tagged->value));
    }
    if (!ver) return std::nullopt;
    // Without a FIRMWARE tag, the build name is discarded and only the version is reported.
    if (!name) return FirmwareInfo{"Grbl", std::move(ver->version)};
    // grblHAL keeps GRBL's protocol level in front of its release, the build date: 1.1f.20260817.
    // A build name after the date (`[VER:1.1f.20260817:My machine]`) is not part of it.
    std::string version = std::move(ver->version);
    if (ver->build_name) {
        std::string_view build = *ver->build_name;
        // "[VER:1.1f.X:My machine]" gives build "X:My machine", which is cut to "X", so the
        // version becomes "1.1f.X".
        build = build.substr(0, build.find(':'));
        if (!build.empty()) version += "." + std::string(build);
    }
    return FirmwareInfo{std::move(*name), std::move(version)};
}

std::optional<Message> parse_msg(std::string_view line) {
    if (!line.starts_with(kMsgTag)) return std::nullopt;
    std::string_view rest = line.substr(kMsgTag.size());
    while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Message{std::string(trim(rest.substr(0, colon))),
                   std::string(trim(rest.substr(colon + 1)))};
}

std::string extract_device_name(std::span<const std::string> build_info) {
    // A MSG name key outranks a VER build name. If neither is found, the result is
    // `kUnknownDeviceName`.
    for (const std::string& line : build_info)
        if (auto msg = parse_msg(line); msg && is_name_key(msg->key)) return std::move(msg->value);
    for (const std::string& line : build_info)
        if (auto info = parse_ver(line); info && info->build_name) return std::move(*info->build_name);
    return std::string(kUnknownDeviceName);
}

std::optional<std::string> extract_device_name_from_output(std::string_view data) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // Lossy decoding turns invalid bytes into U+FFFD before any matching. If no name is found, the
    // first line that is not an acknowledgement, error or status report is used.
    std::vector<std::string> lines = split_output_lines(utf8_lossy(data));
    std::string name = extract_device_name(lines);
    if (name != kUnknownDeviceName) return name;

    for (const std::string& line : lines) {
        std::string_view t = trim(line);
        if (t.empty()) continue;
        // Garbage bytes and NULs from a port that just opened may precede the first real text.
        std::string_view r = t;
        while (r.starts_with(kReplacement)) r.remove_prefix(kReplacement.size());
        while (r.starts_with('\0')) r.remove_prefix(1);
        if (r == "ok" || r.starts_with("error:")) continue;
        if (t.starts_with('<') && t.ends_with('>')) continue;
        // `utf8_prefix` cuts the name to `kMaxBannerNameChars`.
        return std::string(utf8_prefix(t, kMaxBannerNameChars));
    }
    return std::nullopt;
}

bool is_grbl_output(std::string_view data) {
    // No captures are requested, and the raw bytes are searched without decoding.
    return device_output_pattern().Match(piece(data), 0, data.size(), re2::RE2::UNANCHORED,
                                         nullptr, 0);
}

}  // namespace quillrace::grbl::parser
