// What a controller says about itself: the `[VER:]`, `[OPT:]` and `[MSG:]` lines of the `$I`
// answer, the device name, and whether raw output right after a link opens comes from a GRBL
// device at all. Pure functions: no I/O, no logging, no exceptions; unusable input gives an empty
// optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillrace::grbl::parser {

// The name used when nothing better identifies the device.
inline constexpr std::string_view kUnknownDeviceName = "Unknown Grbl Device";
// At most this many characters of a banner line become a device name.
inline constexpr std::size_t kMaxBannerNameChars = 80;

struct VersionInfo {
    std::string version;                    // "1.1h"
    std::optional<std::string> build_name;  // "20190825"

    friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

struct Message {
    std::string key;
    std::string value;

    friend bool operator==(const Message&, const Message&) = default;
};

// `[VER:1.1h.20190825:]` -> {"1.1h", "20190825"}.
std::optional<VersionInfo> parse_ver(std::string_view line);

// The version of the first line that parse_ver accepts.
std::optional<std::string> parse_version(std::span<const std::string> response_lines);

// Single-axis homing came with 1.1g: true above 1.1, and for 1.1 with a letter from `g` on.
bool version_supports_single_axis_homing(double version_num, std::string_view version_letter = {});

// The option report of `$I`: compile option letters, planner blocks and receive-buffer bytes.
// GRBL sends three fields (`[OPT:V,15,128]`); grblHAL marks its letters with a `+` and adds
// numeric fields after the buffer size (`[OPT:VNML+,100,1024,3,0]`).
struct OptionReport {
    std::string flags;                            // "V", "VNML+"
    std::optional<std::int64_t> planner_blocks;   // 15; empty when the number does not fit
    std::optional<std::int64_t> rx_buffer_size;   // 128; empty when the number does not fit

    friend bool operator==(const OptionReport&, const OptionReport&) = default;
};

std::optional<OptionReport> parse_opt(std::string_view line);

// Receive-buffer size from `[OPT:V,15,128]` (128).
std::optional<std::int64_t> parse_opt_info(std::string_view line);

// Compile option letters from `[OPT:V,15,128]` ("V").
std::optional<std::string> parse_opt_flags(std::string_view line);

// Which firmware answered `$I`: its own name and its version.
struct FirmwareInfo {
    std::string name;     // "Grbl", or the `[FIRMWARE:...]` name ("grblHAL")
    std::string version;  // "1.1h"; grblHAL: "1.1f.20260817" (its releases are build dates)

    friend bool operator==(const FirmwareInfo&, const FirmwareInfo&) = default;
};

// The firmware named by the `$I` answer: a `[FIRMWARE:name]` line names it (grblHAL sends one),
// otherwise it is GRBL; the version comes from the `[VER:]` line. Empty without a version line.
std::optional<FirmwareInfo> parse_firmware(std::span<const std::string> build_info);

// One bracketed line of an answer, such as `[NEWOPT:ENUMS,RT+,TC,SED]`, split into its tag and
// its value ({"NEWOPT", "ENUMS,RT+,TC,SED"}). Empty for a line that is not `[TAG:value]`.
std::optional<Message> parse_tagged_line(std::string_view line);

// `[MSG:Caution: Unlocked]` -> {"Caution", "Unlocked"}.
std::optional<Message> parse_msg(std::string_view line);

// The `machine` (or misspelt `mechine`) message, else the build name of a version line, else
// kUnknownDeviceName.
std::string extract_device_name(std::span<const std::string> build_info);

// Device name from raw bytes read after the link opened; falls back to the first line that is
// neither an acknowledgement, an error nor a status report (cut to kMaxBannerNameChars).
std::optional<std::string> extract_device_name_from_output(std::string_view data);

// True when raw bytes carry a GRBL banner word, a status report opening or a bracketed tag.
bool is_grbl_output(std::string_view data);

}  // namespace quillrace::grbl::parser
