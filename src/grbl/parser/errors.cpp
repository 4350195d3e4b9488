// The error and alarm tables and their lookups.
#include "grbl/parser/errors.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "grbl/parser/numbers.hpp"

namespace quillrace::grbl::parser {
namespace {

// One row of a code table, held as constant data.
struct CodeEntry {
    std::int32_t code;
    std::string_view title;
    std::string_view description;
};

// Alarm rows for codes 1 to 10. The array's declared size is the bound lookup checks against, so a
// new alarm needs the count raised and its row appended with the next number.
constexpr std::array<CodeEntry, 10> kAlarms{{
    {1, "Hard Limit",
     "A hard limit switch was triggered. The machine has stopped and needs to be reset. Check for obstructions and verify your limit switches."},
    {2, "Soft Limit",
     "The machine would move beyond its configured travel limits. Check that your work area and coordinate offsets are correct."},
    {3, "Abort Cycle",
     "The currently running job was cancelled while in motion. Reset the machine to continue."},
    {4, "Probe Fail — Initial",
     "The probe did not make contact before the maximum travel distance was reached. Check the probe wiring and positioning."},
    {5, "Probe Fail — Final",
     "The probe failed to retract to the target position after contact. Check the probe configuration."},
    {6, "Homing Fail — Reset",
     "Homing was not able to complete because the machine is in an alarm state. Clear the alarm and try again."},
    {7, "Homing Fail — Approach",
     "The homing cycle failed to find the switch within the configured travel distance. Check your switch wiring and pull-off settings."},
    {8, "Homing Fail — Pulloff",
     "The homing cycle failed to successfully pull off the switch after contact. Increase the pull-off distance or check the switch."},
    {9, "Home Without Limits",
     "Homing was commanded but limit switches are not configured. Enable limit switches first."},
    {10, "Homing Fail — Dual Axis",
     "Homing failed on a dual-axis configuration. One or both axes did not reach their limit switches. Check your limit switch wiring and configuration."},
}};

// Codes 11 and 14 share a title on purpose: both are "line too long", for different lines.
constexpr std::array<CodeEntry, 38> kErrors{{
    {1, "Missing Command Letter",
     "G-code commands need a letter followed by a value. The command letter was not found."},
    {2, "Invalid Number Format",
     "The value is missing or not in the correct numeric format. Check your G-code syntax."},
    {3, "Unknown Command",
     "This Grbl setting command is not recognized or supported. Check the command syntax."},
    {4, "Negative Value",
     "A positive number is required here, but a negative value was received."},
    {5, "Homing Disabled",
     "Homing is not enabled in settings. Enable homing ($22=1) to use this feature."},
    {6, "Pulse Time Too Short",
     "Minimum step pulse time must be greater than 3 microseconds. Check setting $0."},
    {7, "Memory Error",
     "Settings reset to defaults due to a memory read failure. Reconfigure your settings if needed."},
    {8, "Machine Busy",
     "This command can only be used when the machine is idle. Wait for the current job to finish."},
    {9, "Commands Locked",
     "Cannot send commands while in alarm or jog mode. Clear the alarm state first."},
    {10, "Homing Required",
     "Soft limits cannot be enabled without homing also enabled. Enable homing first ($22=1)."},
    {11, "Line Too Long",
     "The command line has too many characters and was ignored. Check your file formatting."},
    {12, "Setting Too High",
     "This setting exceeds the maximum step rate supported. Use a lower value."},
    {13, "Door Open",
     "The safety door was detected as open. Close the door and resume operation."},
    {14, "Line Too Long",
     "Build info or startup line exceeds storage limit. Shorten the line."},
    {15, "Target Out of Range",
     "Jog target is beyond the machine's travel limits. Move to a position within range."},
    {16, "Invalid Jog Command",
     "Jog command is missing '=' or contains prohibited G-code. Check the jog syntax."},
    {17, "Laser Mode Error",
     "Laser mode requires PWM output to work. Check your hardware configuration."},
    {18, "Spindle Not Running",
     "A motion command was issued but the spindle is not running. Start the spindle before motion."},
    {19, "Spindle Speed Mismatch",
     "The current spindle speed does not match the speed required by the command. Wait for the spindle to reach the target speed."},
    {20, "Unsupported Command",
     "This G-code command is not supported by the machine. Check your post-processor settings."},
    {21, "Conflicting Commands",
     "Multiple commands from the same group found on one line. Remove the duplicate command."},
    {22, "Feed Rate Missing",
     "Set a feed rate before using motion commands. Add an F command to specify speed."},
    {23, "Integer Required",
     "This command requires a whole number value. Remove any decimal points."},
    {24, "Axis Conflict",
     "Multiple commands trying to use the same axis. Simplify the command."},
    {25, "Duplicate Word",
     "The same G-code word appears more than once. Remove the duplicate."},
    {26, "Missing Axis",
     "This command requires XYZ axis coordinates. Add the missing axis values."},
    {27, "Line Number Out of Range",
     "Line number must be between 1 and 9,999,999. Use a valid line number."},
    {28, "Missing Value",
     "This command requires a P or L value. Add the missing parameter."},
    {29, "Unsupported Coordinate",
     "Only G54-G59 coordinate systems are supported. Use one of these instead."},
    {30, "Wrong Motion Mode",
     "G53 command requires G0 or G1 motion mode. Set the correct motion mode first."},
    {31, "Unused Axis Words",
     "Axis words present but G80 cancel is active. Remove the unused axis words."},
    {32, "Missing Arc Data",
     "G2/G3 arc command needs XYZ coordinates. Add the axis values for the selected plane."},
    {33, "Invalid Target",
     "Cannot create this arc or probe to current position. Check the target coordinates."},
    {34, "Arc Geometry Error",
     "Arc calculation failed. Try breaking the arc into smaller pieces or use IJK offset instead."},
    {35, "Missing Arc Offset",
     "G2/G3 arc command needs IJK offset values. Add the missing offset for the selected plane."},
    {36, "Unused Words",
     "Some G-code words in this line are not used by any command. Remove the unused words."},
    {37, "Wrong Axis for Offset",
     "Tool length offset only works on the configured axis (usually Z-axis). Check your settings."},
    {38, "Tool Number Too High",
     "Tool number exceeds the maximum supported value. Use a valid tool number."},
}};

// Texts for a code that yields no row: one shared title, plus two descriptions that tell text that
// is not a number apart from a number the table lacks.
struct Fallback {
    std::string_view title;
    std::string_view not_a_number;
    // Used for a well-formed number with no row, which covers 0, negative codes and codes past the
    // table's end.
    std::string_view not_in_table;
};

// Used only by error_code_to_device_error. kAlarmFallback below holds the same three parts for
// alarms.
constexpr Fallback kErrorFallback{
    "Unknown Error", "Invalid error code reported by machine.",
    "The machine reported an unrecognized error code. Check your machine and firmware "
    "documentation."};

constexpr Fallback kAlarmFallback{
    "Unknown Alarm", "Invalid alarm code reported by machine.",
    "The machine reported an unrecognized alarm code. Check your machine and firmware "
    "documentation."};

// Turns received code text into a record. The text is parsed strictly as a signed 32-bit number
// and used as a row index when in range; otherwise a fallback applies. Each string in the result
// is copied out of the constant tables.
DeviceError lookup(std::span<const CodeEntry> table, const Fallback& fallback,
                   std::string_view text) {
    // parse_signed takes only an optional sign and digits, with no spaces, and fails on overflow.
    // So " 5", "5a" and "99999999999" all get code -1, while "+5" and "007" parse to 5 and 7.
    std::optional<std::int32_t> code = parse_signed<std::int32_t>(text);
    if (!code)
        return {-1, std::string(fallback.title), std::string(fallback.not_a_number)};
    // The tables are dense from 1, so a code is its row's index plus one.
    if (*code >= 1 && static_cast<std::size_t>(*code) <= table.size()) {
        // Worked case: text "11" gives index 10, which is the row {11, "Line Too Long", ...}. For
        // kErrors, 38 is the largest code that reaches this line, and 39 falls through to the
        // fallback.
        const CodeEntry& row = table[static_cast<std::size_t>(*code) - 1];
        // row.code equals *code here because of the dense_from_one check below, so either value
        // could be returned.
        return {row.code, std::string(row.title), std::string(row.description)};
    }
    // Zero, negative and too-large codes keep their value: "0" gives code 0 and "-3" gives -3. A
    // device sending "-1" gets the same code as unparseable text, and only the description
    // differs.
    return {*code, std::string(fallback.title), std::string(fallback.not_in_table)};
}

// constexpr, so it runs at compile time over the constant tables. It is true only when row i
// carries code i + 1, which is what the index arithmetic in lookup assumes.
constexpr bool dense_from_one(std::span<const CodeEntry> table) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].code != static_cast<std::int32_t>(i + 1)) return false;
    return true;
}
// A gap, a duplicate or a reordered row in either table fails the build instead of making lookup
// return the wrong row.
static_assert(dense_from_one(kAlarms) && dense_from_one(kErrors));

}  // namespace

// Decodes the text after "error:" against the 38-row error table. For example, "16" yields
// "Invalid Jog Command".
DeviceError error_code_to_device_error(std::string_view code) {
    return lookup(kErrors, kErrorFallback, code);
}

// The same lookup over the 10 alarm rows with the alarm fallbacks, so "11" is unknown here even
// though it is a valid error code.
DeviceError alarm_code_to_device_error(std::string_view code) {
    return lookup(kAlarms, kAlarmFallback, code);
}

}  // namespace quillrace::grbl::parser
