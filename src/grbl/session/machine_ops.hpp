// Machine operations: homing, moves and jogs, laser power, tools, settings, work-coordinate
// offsets, probing and unit detection. Each builds its command text (mostly from the session's
// dialect, copied once at the start so that a concurrent dialect swap cannot mix templates),
// sends it through the queued path (operations that change the machine) or the interactive path
// (operations that read an answer back), and parses what the controller answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "grbl/parser/offsets.hpp"
#include "grbl/parser/settings.hpp"
#include "grbl/result.hpp"
#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

using OpResult = Expected<void, SessionError>;

// One relative jog word: axis name and distance in millimetres.
using JogDelta = std::pair<std::string, double>;

// How long set_focus_power waits for a jog to end before it turns the laser off anyway, and how
// often it looks.
inline constexpr std::chrono::milliseconds kJogEndWait{5000};
inline constexpr std::chrono::milliseconds kJogEndPoll{50};

// Homes all axes (`axes` empty optional) or each named axis in order, then dwells and re-selects
// `active_wcs` by switching to another system and back. Clears the device error at the end and
// raises state_changed. The first failing command ends the operation.
asio::awaitable<OpResult> home(SessionShared& s, std::optional<std::vector<std::string>> axes,
                               std::string active_wcs);

// Absolute move at `speed` mm/min.
asio::awaitable<OpResult> move_to(SessionShared& s, double speed, double x, double y);

// Relative jog: the `jog` template followed by one word per delta (axis in upper case, distance
// as a decimal). No deltas: nothing is sent.
asio::awaitable<OpResult> jog(SessionShared& s, double speed, std::vector<JogDelta> deltas);

// Laser on at `power` when it is above zero, otherwise laser off.
asio::awaitable<OpResult> set_power(SessionShared& s, std::optional<double> power);

// Focus laser on at `power` when it is above zero; otherwise waits (at most kJogEndWait) for a
// running jog to end and turns the laser off.
asio::awaitable<OpResult> set_focus_power(SessionShared& s, std::optional<double> power);

asio::awaitable<OpResult> select_tool(SessionShared& s, std::int64_t tool_number);

// Sends "$key=value" as given.
asio::awaitable<OpResult> write_setting(SessionShared& s, std::string key, std::string value);

// G10 L2 for slot "G54" ... "G59"; any other slot fails with "Invalid WCS slot: {slot}".
asio::awaitable<OpResult> set_wcs_offset(SessionShared& s, std::string wcs_slot, double x,
                                         double y, std::optional<double> z);

// "$$" as (key, raw value) pairs in device order; records whether the device reports inches.
asio::awaitable<Expected<std::vector<parser::SettingPair>, SessionError>> read_settings(
    SessionShared& s);

// "$#" offsets in millimetres by name; raises wcs_updated with them.
asio::awaitable<Expected<WcsOffsets, SessionError>> read_wcs_offsets(SessionShared& s);

// The active work coordinate system named by "$G", if any.
asio::awaitable<Expected<std::optional<std::string>, SessionError>> read_parser_state(
    SessionShared& s);

// Runs the probe template along `axis_letter`; the trigger position in millimetres, or an empty
// optional when the probe failed (no contact, an error answer, no answer in time). Only a
// template that cannot be rendered (or an unusable axis name) is an error.
asio::awaitable<Expected<std::optional<parser::Coords>, SessionError>> run_probe_cycle(
    SessionShared& s, std::string axis_letter, double max_travel, double feed_rate);

// Metric or imperial from "$13", recording whether the device reports inches; empty when the
// settings could not be read (logged) or do not say.
asio::awaitable<std::optional<parser::UnitSystem>> detect_unit_system(SessionShared& s);

}  // namespace quillrace::grbl
