// Stall diagnosis and deadlock recovery for a streaming job, and the writers they use.
#include "grbl/session/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr auto T = log::kSessionTarget;

constexpr auto kDwellSpaceWait = std::chrono::seconds(10);
constexpr auto kDwellAckWait = std::chrono::seconds(30);
constexpr auto kSafetySpaceWait = std::chrono::seconds(10);

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool fits(SessionShared& s, std::size_t n) { return !s.flow.would_overflow(n); }

bool nothing_pending(SessionShared& s) { return s.flow.pending_count() == 0; }

// Waits for `ready()` or a job stop, woken by the space signal (fired on every handled
// acknowledgement, on reset, on cancel and on errors during a job).
template <class Ready>
asio::awaitable<JobWait> wait_or_stop(SessionShared& s, Ready ready, async::Duration timeout,
                                      std::uint64_t link) {
    const async::TimePoint deadline = async::deadline_after(timeout);
    auto check = [&]() -> std::optional<JobWait> {
        if (link_lost(s, link)) return JobWait::LinkLost;
        if (ready()) return JobWait::Ready;
        if (job_must_stop(s)) return JobWait::Stopped;
        return std::nullopt;
    };
    for (;;) {
        if (auto r = check()) co_return *r;
        if (async::Clock::now() >= deadline) co_return JobWait::TimedOut;
        auto listener = s.flow.space_signal().listen();
        if (auto r = check()) co_return *r;
        if (!co_await listener.wait_until(deadline)) co_return check().value_or(JobWait::TimedOut);
    }
}
}  // namespace

async::Duration stall_timeout(const SessionConfig& config, std::optional<std::uint64_t> op_index,
                              const std::vector<double>& op_estimates) {
    if (op_index && *op_index < op_estimates.size()) {
        const double scaled = op_estimates[*op_index] * config.stall_timeout_safety_factor;
        return async::to_duration(config.clamp_stall_timeout(scaled));
    }
    return async::to_duration(config.stall_timeout_default);
}

bool job_must_stop(SessionShared& s) {
    if (s.cancel_requested.load()) return true;
    if (s.job_error()) return true;
    return s.with_state([](DeviceState& st) { return st.status == DeviceStatus::Alarm; });
}

bool link_lost(SessionShared& s, std::uint64_t link) {
    return !s.transport->is_connected() || s.link_generation.load() != link;
}

asio::awaitable<JobWait> wait_for_space_or_stop(SessionShared& s, std::size_t n,
                                                async::Duration timeout, std::uint64_t link) {
    co_return co_await wait_or_stop(s, [&] { return fits(s, n); }, timeout, link);
}

asio::awaitable<JobWait> wait_for_drain_or_stop(SessionShared& s, async::Duration timeout,
                                                std::uint64_t link) {
    co_return co_await wait_or_stop(s, [&] { return nothing_pending(s); }, timeout, link);
}

bool machine_looks_idle(SessionShared& s) {
    if (s.with_state([](DeviceState& st) { return st.status == DeviceStatus::Idle; })) return true;
    const DeviceStatus polled = s.last_polled_status();
    // A hold reported while the user has paused the job is a machine waiting to resume with its
    // buffers still full, not one that has run out of work: resetting the count then would
    // overflow the controller's buffer once it resumes.
    if (polled == DeviceStatus::Idle) return true;
    if (polled == DeviceStatus::Hold && !s.hold_requested.load()) return true;
    const auto free_rx = s.with_state([](DeviceState& st) { return st.buffer_rx_available; });
    const std::size_t size = s.flow.rx_buffer_size();
    return free_rx && size != 0 && *free_rx >= 0 && static_cast<std::size_t>(*free_rx) >= size;
}

void mark_device_unresponsive(SessionShared& s) {
    QR_LOG(Level::Error, T,
           "No response to {} consecutive status polls. Assuming the device stopped responding.",
           s.unanswered_polls.load());
    s.set_job_error(
        SessionError::device("Device stopped responding during job (no reply to status polls)."));
}

asio::awaitable<Expected<void, SessionError>> send_status_query(SessionShared& s) {
    if (!s.transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));
    static const std::string query = "?";
    if (auto w = co_await s.transport->write(as_bytes(query)); !w)
        co_return Unexpected(SessionShared::connection_error(w.error()));
    co_return Expected<void, SessionError>{};
}

asio::awaitable<Expected<void, SessionError>> send_with_flow_control(SessionShared& s,
                                                                     std::string line) {
    if (co_await s.flow.wait_for_space(line.size(), kSafetySpaceWait) == SpaceResult::TimedOut)
        co_return Unexpected(SessionError::buffer_stall("timed out waiting for buffer space"));
    s.flow.register_sent(line, line.size(), std::nullopt);
    if (auto w = co_await s.transport->write(as_bytes(line)); !w)
        co_return Unexpected(SessionShared::connection_error(w.error()));
    co_return Expected<void, SessionError>{};
}

asio::awaitable<bool> poll_status_during_job(SessionShared& s, bool take_lock) {
    s.set_last_polled_status(DeviceStatus::Unknown);
    const std::uint64_t before = s.response_counter.load();
    Expected<void, SessionError> sent;
    {
        std::optional<async::AsyncMutex::Guard> guard;
        if (take_lock) guard.emplace(co_await s.transport_lock.lock());
        sent = co_await send_status_query(s);
    }
    const std::uint32_t limit = s.config.unanswered_poll_limit;
    if (!sent) {
        const std::uint32_t n = s.unanswered_polls.fetch_add(1) + 1;
        QR_LOG(Level::Debug, T, "Failed to send status poll: {} ({}/{} unanswered).",
               sent.error().display(), n, limit);
        co_return false;
    }
    for (std::uint32_t i = 0; i < s.config.poll_response_attempts; ++i) {
        co_await async::sleep(s.config.poll_response_interval);
        if (s.last_polled_status() != DeviceStatus::Unknown) break;
    }
    if (s.response_counter.load() != before) {
        s.unanswered_polls.store(0);
    } else {
        const std::uint32_t n = s.unanswered_polls.fetch_add(1) + 1;
        QR_LOG(Level::Debug, T, "No response to status poll ({}/{} unanswered).", n, limit);
    }
    co_return machine_looks_idle(s);
}

asio::awaitable<void> recover_deadlock(SessionShared& s, bool take_lock) {
    if (!s.transport->is_connected()) {
        QR_LOG(Level::Warn, T, "Cannot recover: transport disconnected.");
        co_return;
    }
    QR_LOG(Level::Info, T, "Deadlock recovery: sending G4 P0.01 to drain planner.");
    const std::uint64_t link = s.link_generation.load();
    {
        std::optional<async::AsyncMutex::Guard> guard;
        if (take_lock) guard.emplace(co_await s.transport_lock.lock());
        s.flow.reset_accounting();
        if (auto w = co_await send_with_flow_control(s, kDeadlockBreakCommand); !w)
            QR_LOG(Level::Warn, T, "Deadlock recovery failed: {}", w.error().display());
    }
    // A job that has to stop (cancelled, errored, link lost) stops waiting for the dwell's answer
    // at once; the count is emptied either way.
    switch (co_await wait_for_drain_or_stop(s, kDwellAckWait, link)) {
        case JobWait::Ready:
            QR_LOG(Level::Info, T, "Deadlock recovery: all pending acks received.");
            break;
        case JobWait::TimedOut:
            QR_LOG(Level::Warn, T,
                   "Deadlock recovery: timed out waiting for acks after G4 P0.01. Resetting host "
                   "buffers.");
            break;
        case JobWait::Stopped:
        case JobWait::LinkLost:
            break;
    }
    s.flow.clear();
}

asio::awaitable<StallAction> recover_buffer_stall(SessionShared& s, std::size_t size) {
    QR_LOG(Level::Warn, T,
           "Buffer stall: timed out waiting for {} bytes. Invoking recovery callback.", size);
    if (s.cancel_requested.load()) co_return StallAction::GiveUp;
    const bool idle = co_await poll_status_during_job(s, false);
    if (s.unanswered_polls.load() >= s.config.unanswered_poll_limit) {
        mark_device_unresponsive(s);
        co_return StallAction::GiveUp;
    }
    if (s.with_state([](DeviceState& st) { return st.status == DeviceStatus::Alarm; })) {
        s.set_job_error_if_empty(SessionError::device("Machine entered ALARM state during job."));
        co_return StallAction::GiveUp;
    }
    if (!s.config.deadlock_detection) {
        QR_LOG(Level::Debug, T, "Buffer stall timed out (deadlock detection disabled). Retrying.");
    } else if (idle) {
        if (s.flow.would_overflow(size)) {
            QR_LOG(Level::Warn, T,
                   "Deadlock detected during streaming. Attempting G4 P0.01 recovery.");
            co_await recover_deadlock(s, false);
            if (s.flow.would_overflow(size)) {
                QR_LOG(Level::Error, T, "Recovery failed: buffer still full.");
                co_return StallAction::GiveUp;
            }
        } else {
            QR_LOG(Level::Info, T, "Buffer freed during status poll. Continuing streaming.");
        }
    } else {
        QR_LOG(Level::Info, T,
               "Timeout waiting for buffer space (machine not IDLE). This is normal during slow "
               "moves. Retrying.");
    }
    QR_LOG(Level::Info, T, "Recovery successful, retrying send.");
    co_return StallAction::Retry;
}

asio::awaitable<bool> recover_drain_stall(SessionShared& s) {
    const bool idle = co_await poll_status_during_job(s, true);
    if (s.unanswered_polls.load() >= s.config.unanswered_poll_limit) {
        mark_device_unresponsive(s);
        co_return false;
    }
    if (!idle) {
        QR_LOG(Level::Warn, T, "Timeout waiting for acks (machine not IDLE). Retrying.");
        co_return true;
    }
    if (nothing_pending(s)) {
        QR_LOG(Level::Info, T, "Pending acks resolved during status poll.");
        co_return false;
    }
    QR_LOG(Level::Warn, T, "Deadlock detected at end of job. Attempting G4 P0.01 recovery.");
    co_await recover_deadlock(s, true);
    co_return true;
}

}  // namespace quillrace::grbl
