// Cancel and feed hold.
#include "grbl/session/cancel.hpp"

#include <string>
#include <vector>

#include "async/time.hpp"
#include "grbl/session/recovery.hpp"
#include "grbl/session/sendable.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr auto T = log::kSessionTarget;


// A cancel from its first step to the end of its tail, however it ends: job starts wait for it.
class CancelInProgress {
public:
    explicit CancelInProgress(SessionShared& s) : s_(s), job_was_active_(s.begin_cancel()) {}
    // Only while job `job` is current and active; `begun()` tells.
    CancelInProgress(SessionShared& s, std::uint64_t job)
        : s_(s), job_was_active_(s.begin_cancel(job)) {}
    CancelInProgress(const CancelInProgress&) = delete;
    CancelInProgress& operator=(const CancelInProgress&) = delete;
    ~CancelInProgress() {
        if (begun()) s_.end_cancel();
    }
    bool begun() const { return job_was_active_.has_value(); }
    bool job_was_active() const { return job_was_active_.value_or(false); }

private:
    SessionShared& s_;
    const std::optional<bool> job_was_active_;
};

// The safety commands a cancel sends, as they are written: cleaned as every command is (the
// dialect's intake has refused those that cannot be written).
std::vector<std::string> safety_lines(const Dialect& dialect, bool emergency,
                                      std::size_t rx_buffer_size) {
    std::vector<std::string> texts = dialect.safety_off_commands;
    if (emergency && dialect.emergency_stop) texts.push_back(*dialect.emergency_stop);
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        auto line = prepare_command(text, "safety command", rx_buffer_size);
        if (line)
            lines.push_back(std::move(*line));
        else
            QR_LOG(Level::Warn, T, "Safety command '{}' not sent: {}", text,
                   line.error().display());
    }
    return lines;
}

// Where a feed hold or a safety door stands, from GRBL's state word: `Hold:1` and `Door:2`
// still decelerate (a cycle start is ignored then), `Hold:0` and `Door:0` are complete and ready
// to resume, `Door:1` has stopped with the door still open (ignored until it is closed), and
// `Door:3` is restoring spindle and coolant after a cycle start.
enum class HoldPhase { NotHeld, Stopping, Complete, DoorOpen, Restoring };

HoldPhase hold_phase(std::string_view word) {
    if (word == "Hold:0" || word == "Door:0") return HoldPhase::Complete;
    if (word == "Door:1") return HoldPhase::DoorOpen;
    if (word == "Door:3") return HoldPhase::Restoring;
    if (word.starts_with("Hold") || word.starts_with("Door")) return HoldPhase::Stopping;
    return HoldPhase::NotHeld;
}

Expected<void, SessionError> cannot_resume(std::string message) {
    return Unexpected(SessionError::device("Cannot resume: " + std::move(message)));
}

// A cycle start once GRBL can act on it, confirmed by the state leaving the hold. The first
// report after a write may come from the very pass of GRBL's realtime handler that takes the
// write (it reports before it acts); a report answering a query written after that one came
// is made by a later pass. So a report that shows no hold counts only as the second answer
// after the resume began, and a cycle start still not acted on is repeated once, after the
// second answer that follows it.
//
// A hold takes as long as the machine needs to decelerate (seconds from a high feed at a low
// acceleration): while reports show it still moving towards its stop, the time limit starts
// again from each report that moved.
asio::awaitable<Expected<void, SessionError>> resume(SessionShared& s, std::uint64_t request) {
    async::TimePoint deadline =
        async::deadline_after(async::to_duration(s.config.command_timeout));
    std::optional<Position> last_position;
    const async::Duration pause = async::to_duration(
        std::min(s.config.status_poll_interval, s.config.poll_response_interval));
    int answers = 0;  // since the start, then since the last cycle start
    int sent = 0;     // cycle starts written
    std::string word;
    for (;;) {
        if (s.control.hold_requests.load() != request)
            co_return cannot_resume("a feed hold was requested meanwhile.");
        if (!s.transport->is_connected())
            co_return Unexpected(SessionError::connection("Serial transport not connected"));
        const bool answered = co_await s.poll_status_once();
        bool wait = !answered;
        if (answered) {
            ++answers;
            word = s.last_state_word();
            switch (hold_phase(word)) {
            case HoldPhase::Restoring: co_return Expected<void, SessionError>{};
            case HoldPhase::NotHeld:
                if (sent > 0 || answers >= 2) {
                    if (sent == 0 && (word == "Alarm" || word == "Sleep"))
                        co_return cannot_resume(fmt::format("GRBL reports {}.", word));
                    co_return Expected<void, SessionError>{};
                }
                break;
            case HoldPhase::Complete:
                if (sent == 0 || (sent == 1 && answers >= 2)) {
                    if (sent == 1)
                        QR_LOG(Level::Debug, T,
                               "GRBL still reports {}; sending the cycle start again.", word);
                    if (auto w = co_await s.send_realtime("~", false); !w)
                        co_return Unexpected(w.error());
                    ++sent;
                    answers = 0;
                } else {
                    wait = sent > 1;  // both sent and neither acted on: only watch now
                }
                break;
            case HoldPhase::Stopping:
            case HoldPhase::DoorOpen: {
                wait = true;
                // Machine or work position, whichever the reports carry.
                const DeviceState st = s.state();
                const Position now_at = st.machine_pos[0] ? st.machine_pos : st.work_pos;
                if (last_position && *last_position != now_at)
                    deadline = async::deadline_after(async::to_duration(s.config.command_timeout));
                last_position = now_at;
                break;
            }
            }
        }
        const async::TimePoint now = async::Clock::now();
        if (now >= deadline) {
            const double limit = s.config.command_timeout;
            if (!answered && word.empty())
                co_return cannot_resume(fmt::format("no status report within {} s.", limit));
            switch (hold_phase(word)) {
            case HoldPhase::DoorOpen:
                co_return cannot_resume(
                    fmt::format("the safety door is still open (GRBL reports {}).", word));
            case HoldPhase::Complete:
                co_return cannot_resume(fmt::format(
                    "GRBL still reports {} after {} cycle starts within {} s.", word, sent, limit));
            default:
                co_return cannot_resume(fmt::format(
                    "the feed hold did not complete within {} s (GRBL still reports {}).", limit,
                    word));
            }
        }
        if (wait) co_await async::sleep_until(std::min(deadline, now + pause));
    }
}
}  // namespace

asio::awaitable<Expected<void, SessionError>> cancel(SessionShared& s, bool emergency,
                                                     std::optional<std::uint64_t> link,
                                                     std::optional<std::uint64_t> job) {
    if (auto refused = s.refuse_if_observing("cancel or reset")) co_return Unexpected(std::move(*refused));
    const CancelInProgress in_progress = job ? CancelInProgress(s, *job) : CancelInProgress(s);
    if (!in_progress.begun()) co_return Expected<void, SessionError>{};
    QR_LOG(Level::Debug, T, "Cancel command initiated.");
    s.flow.signal_space();

    auto link_up = [&] {
        return s.transport->is_connected() && (!link || s.link_generation.load() == *link);
    };
    // A job the cancel cannot reach the controller for may go on running there: the next link
    // cancels it (see the connection loop).
    const std::uint64_t job_link = link.value_or(s.link_generation.load());
    const auto not_connected = [&] {
        if (in_progress.job_was_active()) {
            QR_LOG(Level::Warn, T,
                   "The job's cancel cannot reach the controller (link lost); it will be "
                   "cancelled there as soon as a link is back.");
            s.lost_job_link.store(job_link);
        }
        return Unexpected(SessionError::connection("Serial transport not connected"));
    };
    if (!link_up()) co_return not_connected();

    // A job line already on its way goes out before the reset, which discards it; none of the
    // cancelled job's lines can follow the reset.
    co_await s.job_writes_done();
    if (!link_up()) co_return not_connected();
    QR_LOG(Level::Info, T, "Sending Soft Reset (Ctrl-X) to device.");
    const std::uint64_t resets = s.control.reset_count();
    if (auto w = co_await s.write_soft_reset(); !w) {
        (void)not_connected();
        co_return Unexpected(SessionShared::connection_error(w.error()));
    }

    co_await s.wait_for_job_task();

    s.clear_command_queue();
    QR_LOG(Level::Debug, T, "Command queue cleared after cancel.");

    // GRBL takes a while to reset and discards whatever reaches it meanwhile, answering none of
    // it: the safety commands go out once it has greeted again, counted from an empty buffer.
    const async::Duration limit = async::to_duration(s.config.command_timeout);
    const bool greeted =
        co_await s.control.wait([&] { return s.control.reset_count() > resets; }, limit);
    if (!greeted)
        QR_LOG(Level::Warn, T,
               "No welcome banner within {} s of the soft reset; sending the safety commands "
               "anyway.",
               s.config.command_timeout);
    s.flow.clear();
    QR_LOG(Level::Debug, T, "Streaming queue cleared after cancel.");

    // The reset ended any feed hold; the status shown from now on is what the device reports.
    s.hold_requested.store(false);
    if (link_up()) {
        const bool answered = co_await s.poll_status_once();
        if (!answered) QR_LOG(Level::Debug, T, "No status report after the soft reset.");
    }

    const Dialect dialect = s.dialect();
    const std::vector<std::string> safety =
        safety_lines(dialect, emergency, s.flow.rx_buffer_size());
    if (!safety.empty() && link_up()) {
        co_await async::sleep(s.config.safety_shutdown_delay);
        for (const std::string& command : safety) {
            if (!link_up()) break;
            if (auto r = co_await send_with_flow_control(s, command + "\n"); !r)
                QR_LOG(Level::Warn, T, "Safety command '{}' failed: {}", command,
                       r.error().display());
        }
    }

    if (in_progress.job_was_active()) s.events->job_finished();
    co_return Expected<void, SessionError>{};
}

asio::awaitable<Expected<void, SessionError>> set_hold(SessionShared& s, bool hold) {
    if (auto refused = s.refuse_if_observing("hold or resume")) co_return Unexpected(std::move(*refused));
    const std::uint64_t request = s.control.hold_requests.fetch_add(1) + 1;
    s.hold_requested.store(hold);
    // From here on the status shown is the one GRBL reports: never RUN while it still holds.
    if (!hold) co_return co_await resume(s, request);

    if (auto w = co_await s.send_realtime("!", false); !w) co_return Unexpected(w.error());
    std::optional<DeviceState> changed = s.with_state([&](DeviceState& st) {
        std::optional<DeviceState> snapshot;
        if (st.status != DeviceStatus::Hold) {
            st.status = DeviceStatus::Hold;
            snapshot = st;
        }
        return snapshot;
    });
    if (changed) s.events->state_changed(*changed);
    co_return Expected<void, SessionError>{};
}

asio::awaitable<Expected<void, SessionError>> wait_idle(SessionShared& s, double timeout) {
    const async::TimePoint deadline = async::deadline_after(async::to_duration(timeout));
    for (;;) {
        if (!s.transport->is_connected())
            co_return Unexpected(SessionError::connection("Serial transport not connected"));
        const bool answered = co_await s.poll_status_once();
        const std::string word = s.last_state_word();
        // Nothing moves in check mode either.
        if (answered && (word == "Idle" || word == "Check") && s.flow.pending_count() == 0 &&
            s.buffers_reported_empty())
            co_return Expected<void, SessionError>{};
        const async::TimePoint now = async::Clock::now();
        if (now >= deadline) co_return Unexpected(SessionError::timeout());
        co_await async::sleep_until(
            std::min(deadline, now + async::to_duration(s.config.status_poll_interval)));
    }
}

}  // namespace quillrace::grbl
