// Machine control: overrides, accessory toggles, jog cancel, safety door, unlock, reset, check.
#include "grbl/session/control.hpp"

#include <array>
#include <deque>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "grbl/parser/errors.hpp"
#include "grbl/session/job.hpp"
#include "log/log.hpp"

// GCC 12 inlines Asio's coroutine-frame allocator into coroutine ramps and then reports the
// (matching) frame operator delete as mismatched; a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr auto T = log::kSessionTarget;
using OpResult = Expected<void, SessionError>;

// ---- override steps -------------------------------------------------------------------------

// A stepped override: its reset byte (to 100 %) is followed by +10, -10, +1 and -1.
struct Stepped {
    std::uint8_t reset;
    int min, max;
};
constexpr Stepped kFeed{realtime::kFeedReset, 10, 200};
constexpr Stepped kSpindle{realtime::kSpindleReset, 10, 200};
constexpr int kHundred = 100;

int apply_step(const Stepped& f, int value, int step) {
    constexpr std::array<int, 5> kDelta{0, 10, -10, 1, -1};
    if (step == 0) return kHundred;
    return std::clamp(value + kDelta[static_cast<std::size_t>(step)], f.min, f.max);
}

// Breadth-first over the percentages the controller can hold: the first path found is a
// shortest one. Steps are tried in byte order, so equal-length paths are chosen the same way
// every time.
std::string shortest_steps(const Stepped& f, int from, int target) {
    const int n = f.max - f.min + 1;
    std::vector<int> step_into(static_cast<std::size_t>(n), -1);
    std::vector<int> came_from(static_cast<std::size_t>(n), -1);
    auto at = [&](int value) { return static_cast<std::size_t>(value - f.min); };
    std::deque<int> open{from};
    came_from[at(from)] = from;
    while (!open.empty() && came_from[at(target)] < 0) {
        const int v = open.front();
        open.pop_front();
        for (int step = 0; step < 5; ++step) {
            const int next = apply_step(f, v, step);
            if (came_from[at(next)] >= 0) continue;
            came_from[at(next)] = v;
            step_into[at(next)] = step;
            open.push_back(next);
        }
    }
    std::string bytes;
    for (int v = target; v != from; v = came_from[at(v)])
        bytes.insert(bytes.begin(), static_cast<char>(f.reset + step_into[at(v)]));
    return bytes;
}

// ---- writing --------------------------------------------------------------------------------

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{}0x{:02X}", out.empty() ? "" : " ", b);
    return out;
}

// Realtime bytes go out at once: no lock, not counted (the controller never acknowledges them).
asio::awaitable<OpResult> write_realtime(SessionShared& s, std::string bytes) {
    if (auto refused = s.refuse_if_observing("write realtime commands"))
        co_return Unexpected(std::move(*refused));
    if (!s.transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));
    QR_LOG(Level::Debug, T, "Sending realtime bytes: {}", hex(bytes));
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
    if (auto w = co_await s.transport->write(data); !w)
        co_return Unexpected(SessionShared::connection_error(w.error()));
    co_return OpResult{};
}

async::Duration command_timeout(const SessionShared& s) {
    return async::to_duration(s.config.command_timeout);
}

// The controller's own state, as fresh as one status query makes it.
asio::awaitable<Expected<DeviceStatus, SessionError>> fresh_status(SessionShared& s) {
    const async::TimePoint deadline = async::deadline_after(command_timeout(s));
    while (!co_await s.poll_status_once()) {
        if (!s.transport->is_connected())
            co_return Unexpected(SessionError::connection("Serial transport not connected"));
        if (async::Clock::now() >= deadline) co_return Unexpected(SessionError::timeout());
    }
    co_return s.last_polled_status();
}

// True when the controller is (or, asked once more, turns out to be) in `wanted`.
asio::awaitable<Expected<bool, SessionError>> device_is(SessionShared& s, DeviceStatus wanted) {
    if (s.last_polled_status() == wanted) co_return true;
    auto now = co_await fresh_status(s);
    if (!now) co_return Unexpected(now.error());
    co_return *now == wanted;
}

SessionError refused(std::string_view what, DeviceStatus status) {
    return SessionError::other(
        fmt::format("{} (the controller reports {})", what, upper_name(status)));
}

bool job_running(SessionShared& s) { return s.job_active.load() || s.job_task_pending(); }

// The error code of an "error:N" answer line.
DeviceError answer_error(std::string_view line) {
    std::string_view code = line.substr(line.find(':') + 1);
    return parser::error_code_to_device_error(code.substr(0, code.find(':')));
}

bool is_error_line(std::string_view line) { return line.substr(0, 6) == "error:"; }

// The alarm among a command's answer lines ("ALARM:2"), as a device error.
std::optional<DeviceError> alarm_in(const Lines& answer) {
    for (const std::string& line : answer) {
        if (!line.starts_with("ALARM:")) continue;
        std::string_view code = std::string_view(line).substr(6);
        return parser::alarm_code_to_device_error(code.substr(0, code.find(':')));
    }
    return std::nullopt;
}

SessionError answered_with_error(std::string_view command, std::string_view line) {
    const DeviceError e = answer_error(line);
    return SessionError::device(
        fmt::format("{} was refused with {}: {}: {}", command, line, e.title, e.description));
}

// Clears the device error, when there is one, and reports the change.
void clear_device_error(SessionShared& s) {
    std::optional<DeviceState> changed = s.with_state([](DeviceState& st) {
        std::optional<DeviceState> snapshot;
        if (st.error) {
            st.error.reset();
            snapshot = st;
        }
        return snapshot;
    });
    if (changed) s.events->state_changed(*changed);
}

// Waits for the banner of a reset the controller makes (counted from `seen`), then asks for the
// controller's state. (The reader has already dropped the lines the reset discarded when it
// handled the banner.)
asio::awaitable<OpResult> await_reset(SessionShared& s, std::uint64_t seen) {
    if (!co_await s.control.wait([&] { return s.control.reset_count() > seen; },
                                 command_timeout(s))) {
        QR_LOG(Level::Warn, T, "The controller did not greet after its reset.");
        co_return Unexpected(SessionError::timeout());
    }
    s.hold_requested.store(false);
    if (auto st = co_await fresh_status(s); !st) co_return Unexpected(st.error());
    co_return OpResult{};
}

// The value one override byte sets, from `from` (unknown: only its reset byte tells).
std::optional<int> after_step(OverrideKind kind, std::optional<int> from, char byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    if (kind == OverrideKind::Rapid)
        return b == realtime::kRapid100 ? 100 : b == realtime::kRapid50 ? 50 : 25;
    const Stepped& f = kind == OverrideKind::Feed ? kFeed : kSpindle;
    if (b == f.reset) return kHundred;
    if (!from) return std::nullopt;
    return apply_step(f, *from, b - f.reset);
}

std::string_view override_name(OverrideKind kind) {
    switch (kind) {
    case OverrideKind::Feed: return "feed";
    case OverrideKind::Rapid: return "rapid";
    case OverrideKind::Spindle: return "spindle";
    }
    return "unknown";
}

SessionError override_missed(SessionShared& s, OverrideKind kind, int want) {
    const std::optional<int> reached = s.control.override_value(kind);
    return SessionError::device(fmt::format(
        "The {} override did not reach {} % within {} s (last reported: {}).",
        override_name(kind), want, s.config.command_timeout,
        reached ? fmt::format("{} %", *reached) : std::string("none")));
}

// Polls until a report shows the override at `expected`, or shows for certain where it stands:
// the first report after a step may come from the very pass of GRBL's realtime handler that
// takes the step (it reports before it acts), but a report answering a query written after
// that one came is made by a later pass. Fails only when the link is down.
asio::awaitable<OpResult> await_override_report(SessionShared& s, OverrideKind kind,
                                                std::optional<int> expected,
                                                async::TimePoint deadline) {
    const std::uint64_t before = s.control.override_reports();
    std::optional<std::uint64_t> first_answer;  // override reports counted when it came
    while (async::Clock::now() < deadline) {
        if (!s.transport->is_connected())
            co_return Unexpected(SessionError::connection("Serial transport not connected"));
        const bool answered = co_await s.poll_status_once();
        const std::uint64_t told = s.control.override_reports();
        if (told > before && expected && s.control.override_value(kind) == expected) break;
        if (first_answer && told > *first_answer) break;
        if (answered && !first_answer) first_answer = told;
    }
    co_return OpResult{};
}

}  // namespace

// ---- overrides --------------------------------------------------------------------------------

std::optional<std::string> override_refusal(OverrideKind kind, std::int64_t target) {
    switch (kind) {
    case OverrideKind::Feed:
    case OverrideKind::Spindle:
        if (target >= kFeed.min && target <= kFeed.max) return std::nullopt;
        return fmt::format("the {} override must be a percentage from {} to {}, not {}",
                           kind == OverrideKind::Feed ? "feed" : "spindle", kFeed.min, kFeed.max,
                           target);
    case OverrideKind::Rapid:
        if (target == 25 || target == 50 || target == 100) return std::nullopt;
        return fmt::format("the rapid override must be 25, 50 or 100 percent, not {}", target);
    }
    return "unknown override";
}

std::string override_steps(OverrideKind kind, std::optional<int> from, int target) {
    if (kind == OverrideKind::Rapid) {
        if (from == target) return {};
        const std::uint8_t b = target == 100 ? realtime::kRapid100
                               : target == 50 ? realtime::kRapid50
                                              : realtime::kRapid25;
        return std::string(1, static_cast<char>(b));
    }
    const Stepped& f = kind == OverrideKind::Feed ? kFeed : kSpindle;
    if (from && *from >= f.min && *from <= f.max) return shortest_steps(f, *from, target);
    return static_cast<char>(f.reset) + shortest_steps(f, kHundred, target);
}

asio::awaitable<OpResult> set_override(SessionShared& s, OverrideKind kind, std::int64_t target) {
    if (auto why = override_refusal(kind, target)) co_return Unexpected(SessionError::other(*why));
    const int want = static_cast<int>(target);
    auto guard = co_await s.control.override_lock.lock();
    const async::TimePoint deadline = async::deadline_after(command_timeout(s));
    // GRBL acts on realtime bytes in passes of its main loop and counts identical steps that
    // reach it in one pass once, clamping their sum once: the steps go out one at a time, each
    // after the report that shows where the last one left the value.
    for (;;) {
        const std::optional<int> from = s.control.override_value(kind);
        if (from == want) co_return OpResult{};
        if (async::Clock::now() >= deadline) co_return Unexpected(override_missed(s, kind, want));
        const char step = override_steps(kind, from, want).front();
        if (auto w = co_await write_realtime(s, std::string(1, step)); !w) co_return w;
        if (auto r = co_await await_override_report(s, kind, after_step(kind, from, step),
                                                    deadline);
            !r)
            co_return r;
    }
}

asio::awaitable<OpResult> toggle_accessory(SessionShared& s, AccessoryToggle what) {
    switch (what) {
    case AccessoryToggle::SpindleStop: {
        auto held = co_await device_is(s, DeviceStatus::Hold);
        if (!held) co_return Unexpected(held.error());
        if (!*held)
            co_return Unexpected(refused("the spindle can be stopped only during a feed hold",
                                         s.last_polled_status()));
        co_return co_await write_realtime(s, std::string(1, char(realtime::kSpindleStopToggle)));
    }
    case AccessoryToggle::Flood:
        co_return co_await write_realtime(s, std::string(1, char(realtime::kFloodToggle)));
    case AccessoryToggle::Mist:
        co_return co_await write_realtime(s, std::string(1, char(realtime::kMistToggle)));
    }
    co_return Unexpected(SessionError::other("unknown accessory"));
}

// ---- jog, door, unlock, reset -------------------------------------------------------------------

asio::awaitable<OpResult> cancel_jog(SessionShared& s) {
    auto jogging = co_await device_is(s, DeviceStatus::Jog);
    if (!jogging) co_return Unexpected(jogging.error());
    if (!*jogging)
        co_return Unexpected(refused("there is no jog to cancel", s.last_polled_status()));
    if (auto w = co_await write_realtime(s, std::string(1, char(realtime::kJogCancel))); !w)
        co_return w;
    // The controller drops the jog motions it has planned; jog commands still waiting in the
    // session's own queue belong to the same jog and go too.
    const std::size_t dropped = s.drop_queued_commands(
        [](const CommandResponse& c) { return c.command.starts_with("$J="); });
    if (dropped > 0) QR_LOG(Level::Debug, T, "Dropped {} queued jog commands.", dropped);
    co_return OpResult{};
}

asio::awaitable<OpResult> safety_door(SessionShared& s) {
    co_return co_await write_realtime(s, std::string(1, char(realtime::kSafetyDoor)));
}

asio::awaitable<OpResult> unlock(SessionShared& s) {
    auto lines = co_await s.execute_command("$X");
    if (!lines) co_return Unexpected(lines.error());
    if (!lines->empty() && is_error_line(lines->back()))
        co_return Unexpected(answered_with_error("$X", lines->back()));
    clear_device_error(s);
    // The state shown is the one the controller reports after the unlock, not the old Alarm.
    (void)co_await s.poll_status_once();
    co_return OpResult{};
}

asio::awaitable<OpResult> reset(SessionShared& s) {
    if (auto refused = s.refuse_if_observing("reset")) co_return Unexpected(std::move(*refused));
    // The reset owns the link from before the reset byte to the banner and the status after
    // it: lines written meanwhile would be lost in the reset or run half-way.
    auto owner = co_await s.link_owner_lock.lock();
    if (job_running(s))
        co_return Unexpected(SessionError::other(
            "a job is running: cancel() stops it and switches the laser or spindle off"));
    const std::uint64_t seen = s.control.reset_count();
    // Whatever the controller reported before its reset no longer applies.
    clear_device_error(s);
    QR_LOG(Level::Info, T, "Sending Soft Reset (Ctrl-X) to device.");
    if (!s.transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));
    if (auto w = co_await s.write_soft_reset(); !w)
        co_return Unexpected(SessionShared::connection_error(w.error()));
    co_return co_await await_reset(s, seen);
}

// ---- check mode ---------------------------------------------------------------------------------

namespace {

struct CheckLine {
    std::uint64_t number;
    const std::string* text;
    std::vector<std::string> pieces;
};

// Every line's pieces, prepared and refused exactly as a job's lines are.
Expected<std::vector<CheckLine>, SessionError> prepare_check(const Lines& lines,
                                                             std::size_t rx_size) {
    std::vector<CheckLine> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> pieces = job_line_pieces(lines[i]);
        for (const std::string& piece : pieces)
            if (toggles_check_mode(piece))
                return Unexpected(SessionError::invalid_input(fmt::format(
                    "line {} is \"$C\", which would toggle check mode in the middle of the run",
                    i + 1)));
        if (auto refused = refuse_job_line(pieces, i + 1, rx_size)) return Unexpected(*refused);
        if (!pieces.empty()) out.push_back({i + 1, &lines[i], std::move(pieces)});
    }
    return out;
}

// Sends "$C" and tells whether check mode is on afterwards.
asio::awaitable<Expected<bool, SessionError>> toggle_check_mode(
    SessionShared& s, const async::AsyncMutex::Guard& owner) {
    auto lines = co_await s.execute_interactive_command("$C", std::nullopt, nullptr, &owner);
    if (!lines) co_return Unexpected(lines.error());
    if (lines->empty()) co_return Unexpected(SessionError::device("$C was not answered"));
    if (is_error_line(lines->back())) co_return Unexpected(answered_with_error("$C", lines->back()));
    for (const std::string& line : *lines)
        if (line.find("Disabled") != std::string::npos) co_return false;
    co_return true;
}

// Whether the controller is in check mode, as it last said, or asked now when it never has.
asio::awaitable<Expected<bool, SessionError>> in_check_mode(SessionShared& s) {
    if (auto known = s.control.check_mode()) co_return *known;
    if (auto st = co_await fresh_status(s); !st) co_return Unexpected(st.error());
    co_return s.control.check_mode().value_or(false);
}

// A check() in progress, counted so that a disconnect meanwhile ends check mode.
class CheckInProgress {
public:
    explicit CheckInProgress(SessionShared& s) : s_(s) { s_.control.checks_running.fetch_add(1); }
    CheckInProgress(const CheckInProgress&) = delete;
    CheckInProgress& operator=(const CheckInProgress&) = delete;
    ~CheckInProgress() { s_.control.checks_running.fetch_sub(1); }

private:
    SessionShared& s_;
};

}  // namespace

// "$C" toggles, so it is sent only while the controller is known to be in check mode: after a
// reset (a cancel's, say) it is not, and a "$C" would turn check mode back on. A reset that
// slips in between the look and the "$C" shows in the answer ("[MSG:Enabled]"): it is sent
// once more then.
asio::awaitable<OpResult> leave_check_mode(SessionShared& s, const async::AsyncMutex::Guard& owner) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto on = co_await in_check_mode(s);
        if (!on) co_return Unexpected(on.error());
        if (!*on) {
            QR_LOG(Level::Debug, T, "Check mode is off (the controller reset); no $C sent.");
            co_return OpResult{};
        }
        const std::uint64_t seen = s.control.reset_count();
        auto still = co_await toggle_check_mode(s, owner);
        if (!still) co_return Unexpected(still.error());
        if (!*still) co_return co_await await_reset(s, seen);
    }
    co_return Unexpected(SessionError::device("check mode did not turn off"));
}

asio::awaitable<Expected<std::vector<CheckRejection>, SessionError>> check(SessionShared& s,
                                                                           std::string gcode) {
    using Result = Expected<std::vector<CheckRejection>, SessionError>;
    if (auto refused = s.refuse_if_observing("check programs"))
        co_return Unexpected(std::move(*refused));
    if (job_running(s)) co_return Unexpected(SessionError::other("a job is running"));
    if (!s.transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));
    const Lines lines = split_job_lines(gcode);
    auto program = prepare_check(lines, s.flow.rx_buffer_size());
    if (!program) co_return Unexpected(program.error());

    // The check owns the link until check mode is off again: jobs and commands issued meanwhile
    // wait for it, so none of them is merely parsed.
    auto owner = co_await s.link_owner_lock.lock();
    if (job_running(s)) co_return Unexpected(SessionError::other("a job is running"));
    const CheckInProgress in_progress(s);
    const bool had_error = s.state().error.has_value();

    // A controller found already in check mode is first brought back to normal; so is one the
    // "$C" shows was in it after all (the answer says it turned off, and it resets).
    if (auto left = co_await leave_check_mode(s, owner); !left) co_return Unexpected(left.error());
    const std::uint64_t seen = s.control.reset_count();
    auto on = co_await toggle_check_mode(s, owner);
    if (!on) co_return Unexpected(on.error());
    if (!*on) {
        if (auto r = co_await await_reset(s, seen); !r) co_return Unexpected(r.error());
        on = co_await toggle_check_mode(s, owner);
        if (!on) co_return Unexpected(on.error());
        if (!*on) co_return Unexpected(SessionError::device("check mode did not turn on"));
    }
    QR_LOG(Level::Info, T, "Checking {} lines in check mode.", lines.size());

    // One line at a time through the exclusive command path: each answer belongs to the line
    // just sent, so every rejection is tied to its own line.
    std::vector<CheckRejection> rejected;
    std::optional<SessionError> failure;
    bool stopped_by_alarm = false;
    const std::uint64_t checking_since = s.control.reset_count();
    for (const CheckLine& line : *program) {
        for (const std::string& piece : line.pieces) {
            // A reset (a cancel's, say) ends check mode: a line written after it would run.
            co_await s.reset_settled();
            if (s.control.reset_count() != checking_since) {
                failure = SessionError::device(fmt::format(
                    "the controller reset during the check, which ended check mode; line {} and "
                    "the rest were not checked",
                    line.number));
                break;
            }
            auto answer = co_await s.execute_interactive_command(piece, std::nullopt, nullptr, &owner);
            if (!answer) {
                failure = answer.error();
                break;
            }
            if (!answer->empty() && is_error_line(answer->back()))
                rejected.push_back({line.number, *line.text, answer_error(answer->back())});
            if (auto alarm = alarm_in(*answer)) {
                // Soft limits hold in check mode: GRBL raised the alarm, and a soft-limit alarm
                // leaves it answering nothing until a reset. The line and its alarm are the
                // result; the reset ends check mode.
                rejected.push_back({line.number, *line.text, *alarm});
                stopped_by_alarm = true;
                break;
            }
        }
        if (failure || stopped_by_alarm) break;
    }
    if (stopped_by_alarm) {
        QR_LOG(Level::Warn, T, "Line {} raised an alarm during the check; resetting the controller.",
               rejected.back().line_number);
        const std::uint64_t seen = s.control.reset_count();
        if (auto w = co_await s.write_soft_reset(); !w)
            co_return Unexpected(SessionShared::connection_error(w.error()));
        if (auto r = co_await await_reset(s, seen); !r) co_return Unexpected(r.error());
        co_return Result(std::move(rejected));
    }

    // Check mode is left even when the run failed: a controller left in it moves nothing.
    auto left = co_await leave_check_mode(s, owner);
    if (failure) co_return Unexpected(*failure);
    if (!left) co_return Unexpected(left.error());
    // The rejections are the result; they are not a fault of the machine.
    if (!had_error) clear_device_error(s);
    co_return Result(std::move(rejected));
}

}  // namespace quillrace::grbl
