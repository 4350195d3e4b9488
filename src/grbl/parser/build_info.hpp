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

// Receive-buffer size from `[OPT:V,15,128]` (128).
std::optional<std::int64_t> parse_opt_info(std::string_view line);

// Compile option letters from `[OPT:V,15,128]` ("V").
std::optional<std::string> parse_opt_flags(std::string_view line);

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
