// Cancel and feed hold.
#include "grbl/session/cancel.hpp"

#include <string>
#include <vector>

#include "async/time.hpp"
#include "grbl/session/recovery.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr auto T = log::kSessionTarget;


// A cancel from its first step to the end of its tail, however it ends: job starts wait for it.
class CancelInProgress {
public:
    explicit CancelInProgress(SessionShared& s) : s_(s), job_was_active_(s.begin_cancel()) {}
    CancelInProgress(const CancelInProgress&) = delete;
    CancelInProgress& operator=(const CancelInProgress&) = delete;
    ~CancelInProgress() { s_.end_cancel(); }
    bool job_was_active() const { return job_was_active_; }

private:
    SessionShared& s_;
    const bool job_was_active_;
};

// The status word GRBL reports while a feed hold is still decelerating; a cycle start sent then
// is ignored.
constexpr std::string_view kHoldDecelerating = "Hold:1";
}  // namespace

asio::awaitable<Expected<void, SessionError>> cancel(SessionShared& s, bool emergency,
                                                     std::optional<std::uint64_t> link) {
    QR_LOG(Level::Debug, T, "Cancel command initiated.");
    const CancelInProgress in_progress(s);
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
    std::vector<std::string> safety = dialect.safety_off_commands;
    if (emergency && dialect.emergency_stop) safety.push_back(*dialect.emergency_stop);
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
    s.hold_requested.store(hold);

    if (!hold && s.transport->is_connected()) {
        // A cycle start is acted on only once the hold is complete: wait for GRBL to report
        // the end of the deceleration, polling its status, before sending it.
        const async::TimePoint deadline =
            async::deadline_after(async::to_duration(s.config.command_timeout));
        for (;;) {
            const bool answered = co_await s.poll_status_once();
            if (answered && s.last_state_word() != kHoldDecelerating) break;
            if (!s.transport->is_connected()) break;  // the write below reports it
            if (async::Clock::now() >= deadline) {
                co_return Unexpected(SessionError::device(fmt::format(
                    "Cannot resume: the feed hold did not complete within {} s (GRBL still "
                    "reports {}).",
                    s.config.command_timeout,
                    answered ? s.last_state_word() : std::string("no status"))));
            }
        }
    }

    if (auto w = co_await s.send_realtime(hold ? "!" : "~", false); !w)
        co_return Unexpected(w.error());

    const DeviceStatus target = hold                    ? DeviceStatus::Hold
                                : s.job_active.load() ? DeviceStatus::Run
                                                      : DeviceStatus::Idle;
    std::optional<DeviceState> changed = s.with_state([&](DeviceState& st) {
        std::optional<DeviceState> snapshot;
        if (st.status != target) {
            st.status = target;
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
        if (answered && s.last_state_word() == "Idle" && s.flow.pending_count() == 0 &&
            s.buffers_reported_empty())
            co_return Expected<void, SessionError>{};
        const async::TimePoint now = async::Clock::now();
        if (now >= deadline) co_return Unexpected(SessionError::timeout());
        co_await async::sleep_until(
            std::min(deadline, now + async::to_duration(s.config.status_poll_interval)));
    }
}

}  // namespace quillrace::grbl
