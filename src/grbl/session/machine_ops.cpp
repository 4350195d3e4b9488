// Machine operations on top of the two command paths. The changing operations queue their
// commands (they never interleave with one another, only with job lines); the reading ones take
// the interactive path so that no other command's lines mix into their answer.
#include "grbl/session/machine_ops.hpp"

#include <fmt/format.h>

#include "async/time.hpp"
#include "grbl/dialect.hpp"
#include "grbl/parser/status.hpp"
#include "grbl/session/sendable.hpp"
#include "log/log.hpp"

// GCC 12 inlines Asio's coroutine-frame allocator into the ramp of `home` and then reports its
// (matching) frame operator delete as mismatched; the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr const char* T = kSessionTarget;

// Caller-supplied text inserted into a command must be writable on its own terms: no line
// break (GRBL ends a line at LF and at CR alike, so one counted command would earn two answers
// and the character count would drift) and no realtime byte outside a comment (GRBL would act
// on it at once). The whole command is checked again when it is sent; checking each argument
// first, before anything is sent, names the offending input.
std::optional<SessionError> refuse_unsendable(SessionShared& s, std::string_view what,
                                              std::string_view text) {
    auto prepared = prepare_command(text, what, s.flow.rx_buffer_size());
    if (prepared) return std::nullopt;
    return prepared.error();
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A rendering error as the operation's failure. (Bindings are built in named locals throughout:
// GCC 12 rejects a braced list passed straight into a call inside a coroutine.)
SessionError render_error(const std::string& message) { return SessionError::other(message); }

// Queues one command. GRBL refusing it ("error:N") or raising an alarm while answering it fails
// the operation with GRBL's code and its meaning; other answer lines are not the caller's
// concern.
asio::awaitable<OpResult> send(SessionShared& s, std::string command,
                               std::optional<double> answer_timeout = std::nullopt) {
    auto lines = co_await s.execute_command(command, answer_timeout);
    if (!lines) co_return Unexpected(lines.error());
    if (auto refused = refusal_line(*lines)) co_return Unexpected(refusal(command, *refused));
    co_return OpResult{};
}

// The answer to a reading command, which GRBL may refuse like any other.
asio::awaitable<Expected<Lines, SessionError>> ask(SessionShared& s, std::string command,
                                                   std::optional<double> answer_timeout = std::nullopt) {
    auto lines = co_await s.execute_interactive_command(command, answer_timeout);
    if (!lines) co_return Unexpected(lines.error());
    if (auto refused = refusal_line(*lines)) co_return Unexpected(refusal(command, *refused));
    co_return lines;
}

// GRBL refuses the slow reports ("$$", "$#") while a cycle runs or is held (error:8), and the
// last known state may be older than a motion that is still going (the end of a job does not
// mean the machine has stopped). Such a question therefore waits, for at most command_timeout,
// until no job runs and a status report answering a fresh query shows a state in which GRBL
// answers it; it fails naming what it saw when that does not come. Nothing is written meanwhile
// but status queries.
asio::awaitable<std::optional<SessionError>> wait_until_answerable(SessionShared& s,
                                                                  std::string_view command) {
    const async::TimePoint deadline =
        async::deadline_after(async::to_duration(s.config.command_timeout));
    const async::Duration interval = async::to_duration(s.config.status_poll_interval);
    std::string seen;
    for (;;) {
        const bool job = s.job_active.load() || s.job_task_pending();
        if (job) {
            seen = "a job is running";
        } else if (!s.transport->is_connected()) {
            co_return std::nullopt;  // the question itself reports the link
        } else if (!co_await s.poll_status_once()) {
            co_return std::nullopt;  // no report to wait on: the question itself finds out
        } else {
            const std::string word = s.last_state_word();
            const std::string_view state = std::string_view(word).substr(0, word.find(':'));
            if (state != "Run" && state != "Hold" && state != "Jog" && state != "Home" &&
                state != "Door")
                co_return std::nullopt;
            seen = fmt::format("the machine is in {}", word);
        }
        const async::TimePoint now = async::Clock::now();
        if (now >= deadline)
            co_return SessionError::device(fmt::format(
                "'{}' cannot be read while {}: GRBL answers it only when the machine is idle "
                "(waited {} s)",
                command, seen, s.config.command_timeout));
        co_await async::sleep_until(std::min(deadline, now + interval));
    }
}

asio::awaitable<OpResult> render_and_send(SessionShared& s, const std::string& tmpl,
                                          const PlaceholderBindings& bindings) {
    auto text = render_template(tmpl, bindings);
    if (!text) co_return Unexpected(render_error(text.error()));
    co_return co_await send(s, std::move(*text));
}

parser::Coords to_millimetres(parser::Coords c) {
    for (double& v : c) v *= parser::kMillimetresPerInch;
    return c;
}
}  // namespace

asio::awaitable<OpResult> home(SessionShared& s, std::optional<std::vector<std::string>> axes,
                               std::string active_wcs) {
    const Dialect dialect = s.dialect();
    // Cleaned here already: the toggle below compares the system's name.
    auto wcs = prepare_command(active_wcs, "active_wcs", s.flow.rx_buffer_size());
    if (!wcs) co_return Unexpected(wcs.error());
    active_wcs = std::move(*wcs);

    // Every homing command is built before the first one goes out, so that an unusable axis name
    // or template sends nothing at all.
    std::vector<std::string> homing;
    if (!axes) {
        homing.push_back(dialect.home_all);
    } else {
        for (const std::string& axis : *axes) {
            if (auto bad = refuse_unsendable(s, "axis name", axis)) co_return Unexpected(*bad);
            const PlaceholderBindings bindings{{"axis_letter", PlaceholderValue::text(axis)}};
            auto text = render_template(dialect.home_axis, bindings);
            if (!text) co_return Unexpected(render_error(text.error()));
            homing.push_back(std::move(*text));
        }
    }
    for (std::string& command : homing)
        if (auto r = co_await send(s, std::move(command), s.config.homing_timeout); !r) co_return r;
    if (auto r = co_await send(s, "G4 P0.01"); !r) co_return r;

    // Re-selecting the system that is already active may be taken as a no-op; switching to
    // another one first and then to the wanted one makes the controller really apply it.
    if (auto r = co_await send(s, active_wcs == "G54" ? "G55" : "G54"); !r) co_return r;
    if (auto r = co_await send(s, active_wcs); !r) co_return r;

    const DeviceState snapshot = s.with_state([](DeviceState& st) {
        st.error.reset();
        return st;
    });
    s.events->state_changed(snapshot);
    co_return OpResult{};
}

asio::awaitable<OpResult> move_to(SessionShared& s, double speed, double x, double y) {
    const Dialect dialect = s.dialect();
    const PlaceholderBindings bindings{{"speed", PlaceholderValue::number(speed)},
                                       {"x", PlaceholderValue::decimal(x)},
                                       {"y", PlaceholderValue::decimal(y)}};
    co_return co_await render_and_send(s, dialect.move_to, bindings);
}

asio::awaitable<OpResult> jog(SessionShared& s, double speed, std::vector<JogDelta> deltas) {
    const Dialect dialect = s.dialect();
    const PlaceholderBindings bindings{{"speed", PlaceholderValue::number(speed)}};
    auto text = render_template(dialect.jog, bindings);
    if (!text) co_return Unexpected(render_error(text.error()));
    if (deltas.empty()) co_return OpResult{};
    std::string command = std::move(*text);
    for (const auto& [axis, distance] : deltas) {
        if (auto bad = refuse_unsendable(s, "axis name", axis)) co_return Unexpected(*bad);
        command += ' ';
        command += ascii_upper(axis);
        command += PlaceholderValue::decimal(distance).plain_text();
    }
    co_return co_await send(s, std::move(command));
}

asio::awaitable<OpResult> set_power(SessionShared& s, std::optional<double> power) {
    const Dialect dialect = s.dialect();
    // NaN compares false: it turns the laser off like None, zero and negative values.
    if (power && *power > 0) {
        const PlaceholderBindings bindings{{"power", PlaceholderValue::decimal(*power)}};
        co_return co_await render_and_send(s, dialect.laser_on, bindings);
    }
    co_return co_await send(s, dialect.laser_off);
}

asio::awaitable<OpResult> set_focus_power(SessionShared& s, std::optional<double> power) {
    const Dialect dialect = s.dialect();
    if (power && *power > 0) {
        const PlaceholderBindings bindings{{"power", PlaceholderValue::decimal(*power)}};
        co_return co_await render_and_send(s, dialect.focus_laser_on, bindings);
    }

    // Turning the laser off in the middle of a jog would cut the jog short on some controllers:
    // let it end first, but not for ever.
    const auto deadline = async::Clock::now() + kJogEndWait;
    auto jogging = [&] { return s.state().status == DeviceStatus::Jog; };
    while (jogging() && async::Clock::now() < deadline) co_await async::sleep(kJogEndPoll);
    if (jogging())
        QR_LOG(Level::Warn, T,
               "Timed out waiting for JOG to finish before sending laser-off command.");
    co_return co_await send(s, dialect.laser_off);
}

asio::awaitable<OpResult> select_tool(SessionShared& s, std::int64_t tool_number) {
    const Dialect dialect = s.dialect();
    const PlaceholderBindings bindings{{"tool_number", PlaceholderValue::integer(tool_number)}};
    co_return co_await render_and_send(s, dialect.tool_change, bindings);
}

asio::awaitable<OpResult> write_setting(SessionShared& s, std::string key, std::string value) {
    if (auto bad = refuse_unsendable(s, "setting key", key)) co_return Unexpected(*bad);
    if (auto bad = refuse_unsendable(s, "setting value", value)) co_return Unexpected(*bad);
    co_return co_await send(s, fmt::format("${}={}", key, value));
}

asio::awaitable<OpResult> set_wcs_offset(SessionShared& s, std::string wcs_slot, double x,
                                         double y, std::optional<double> z) {
    const Dialect dialect = s.dialect();
    if (auto bad = refuse_unsendable(s, "wcs_slot", wcs_slot)) co_return Unexpected(*bad);
    const std::optional<int> p_num = parser::gcode_to_p_number(wcs_slot);
    if (!p_num) co_return Unexpected(SessionError::other(fmt::format("Invalid WCS slot: {}", wcs_slot)));
    auto text = render_set_wcs_offset(dialect.set_wcs_offset, *p_num, x, y, z);
    if (!text) co_return Unexpected(render_error(text.error()));
    co_return co_await send(s, std::move(*text));
}

asio::awaitable<Expected<std::vector<parser::SettingPair>, SessionError>> read_settings(
    SessionShared& s) {
    if (auto busy = co_await wait_until_answerable(s, "$$")) co_return Unexpected(*busy);
    auto lines = co_await ask(s, "$$");
    if (!lines) co_return Unexpected(lines.error());
    s.report_in_inches.store(parser::is_report_in_inches(*lines));
    co_return parser::parse_setting_pairs(*lines);
}

asio::awaitable<Expected<WcsOffsets, SessionError>> read_wcs_offsets(SessionShared& s) {
    if (auto busy = co_await wait_until_answerable(s, "$#")) co_return Unexpected(*busy);
    auto lines = co_await ask(s, "$#");
    if (!lines) co_return Unexpected(lines.error());
    const bool inches = s.report_in_inches.load();
    WcsOffsets offsets;
    for (const std::string& line : *lines) {
        auto parsed = parser::parse_wcs_line(line);
        if (!parsed) continue;
        offsets[parsed->name] = inches ? to_millimetres(parsed->offset) : parsed->offset;
    }
    s.events->wcs_updated(offsets);
    co_return offsets;
}

asio::awaitable<Expected<std::optional<std::string>, SessionError>> read_parser_state(
    SessionShared& s) {
    auto lines = co_await ask(s, "$G");
    if (!lines) co_return Unexpected(lines.error());
    co_return parser::parse_grbl_parser_state(*lines);
}

asio::awaitable<Expected<std::optional<parser::Coords>, SessionError>> run_probe_cycle(
    SessionShared& s, std::string axis_letter, double max_travel, double feed_rate) {
    const Dialect dialect = s.dialect();
    if (auto bad = refuse_unsendable(s, "axis name", axis_letter)) co_return Unexpected(*bad);
    const std::string axis = ascii_upper(std::move(axis_letter));
    const PlaceholderBindings bindings{{"axis_letter", PlaceholderValue::text(axis)},
                                       {"max_travel", PlaceholderValue::decimal(max_travel)},
                                       {"feed_rate", PlaceholderValue::number(feed_rate)}};
    auto command = render_template(dialect.probe_cycle, bindings);
    if (!command) co_return Unexpected(render_error(command.error()));

    s.events->probe_status_changed(fmt::format("Probing {}...", axis));
    auto lines = co_await s.execute_interactive_command(std::move(*command), s.config.probe_timeout);
    if (!lines) {
        s.events->probe_status_changed(lines.error().kind == SessionError::Kind::Timeout
                                           ? std::string("Probe failed: Timed out")
                                           : "Probe failed: " + lines.error().display());
        co_return std::optional<parser::Coords>{};
    }
    for (const std::string& line : *lines) {
        auto probe = parser::parse_probe_line(line);
        if (!probe || !probe->success) continue;
        parser::Coords at = s.report_in_inches.load() ? to_millimetres(probe->position)
                                                      : probe->position;
        s.events->probe_status_changed(fmt::format("Probe triggered at ({}, {}, {})",
                                                   shortest_text(at[0]), shortest_text(at[1]),
                                                   shortest_text(at[2])));
        co_return std::optional<parser::Coords>{at};
    }
    s.events->probe_status_changed("Probe failed");
    co_return std::optional<parser::Coords>{};
}

asio::awaitable<std::optional<parser::UnitSystem>> detect_unit_system(SessionShared& s) {
    Expected<Lines, SessionError> lines = Unexpected(SessionError::other(""));
    if (auto busy = co_await wait_until_answerable(s, "$$")) lines = Unexpected(*busy);
    else lines = co_await ask(s, "$$");
    if (!lines) {
        QR_LOG(Level::Warn, T, "Unit system detection failed: {}", lines.error().display());
        co_return std::nullopt;
    }
    s.report_in_inches.store(parser::is_report_in_inches(*lines));
    co_return parser::detect_unit_system_from_settings(*lines);
}

}  // namespace quillrace::grbl
