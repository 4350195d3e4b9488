// Stall diagnosis and deadlock recovery for a streaming job, and the writers they use.
#include "grbl/session/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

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

double dwell_seconds(std::string_view line) {
    // Words are a letter and a number; spaces between and inside words do not count.
    bool dwell = false;
    std::optional<double> p;
    std::size_t i = 0;
    auto skip_spaces = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    while (i < line.size()) {
        skip_spaces();
        if (i >= line.size()) break;
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++])));
        skip_spaces();
        std::string number;
        while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) ||
                                   line[i] == '.' || line[i] == '-' || line[i] == '+' ||
                                   line[i] == ' ')) {
            if (line[i] != ' ') number.push_back(line[i]);
            ++i;
        }
        const char* first = number.data();
        if (!number.empty() && number.front() == '+') ++first;
        double value = 0;
        const auto [end, ec] = std::from_chars(first, number.data() + number.size(), value);
        if (ec != std::errc() || end != number.data() + number.size()) continue;
        if (letter == 'G' && value == 4.0) dwell = true;
        if (letter == 'P') p = value;
    }
    return dwell && p && *p > 0 ? *p : 0.0;
}

bool controller_idle(SessionShared& s) {
    if (s.hold_requested.load()) return false;
    const DeviceStatus polled = s.last_polled_status();
    return polled == DeviceStatus::Idle || polled == DeviceStatus::Check;
}

LostAcks judge_lost_acknowledgements(SessionShared& s, StallEvidence& evidence,
                                     async::Duration stall) {
    std::vector<PendingCommand> pending = s.flow.pending_snapshot();
    if (pending.empty() || !controller_idle(s)) {
        evidence.forget();
        return LostAcks::NotProven;
    }
    const async::TimePoint now = async::Clock::now();
    if (!evidence.idle_since || pending != evidence.pending) {
        evidence.pending = std::move(pending);
        evidence.idle_since = now;
        evidence.idle_polls = 0;
    }
    ++evidence.idle_polls;
    const async::Duration idle_for = now - *evidence.idle_since;
    evidence.from_buffer_field = false;
    if (const std::optional<std::int64_t> free_rx = s.last_polled_rx_free()) {
        // The controller sends its buffer state: only that counts. Bytes still in its receive
        // buffer are lines of ours waiting (behind a dwell, say), whatever it reports; blocks
        // in its planner are motion not yet run.
        if (*free_rx < 0 || static_cast<std::size_t>(*free_rx) < s.flow.rx_buffer_size() ||
            !s.buffers_reported_empty())
            return LostAcks::NotProven;
        evidence.from_buffer_field = true;
        // Its receive buffer is empty: every line but the newest has been read and answered
        // (answers go out in order, before the report). The newest may still be executing,
        // its answer on the way (a second idle poll with the same lines owed rules that out)
        // or dwelling (its dwell must have passed since the controller was first seen idle).
        if (evidence.idle_polls < 2) return LostAcks::Confirm;
        const double dwell = dwell_seconds(evidence.pending.back().text);
        return idle_for >= async::to_duration(dwell) ? LostAcks::Proven : LostAcks::NotProven;
    }
    // Without a buffer field, time is the evidence: the controller is idle with lines of ours
    // only while it dwells, for at most the pending dwells one after the other.
    double dwells = 0;
    for (const PendingCommand& line : evidence.pending) dwells += dwell_seconds(line.text);
    return idle_for > async::to_duration(dwells) + stall ? LostAcks::Proven : LostAcks::NotProven;
}

void mark_device_unresponsive(SessionShared& s) {
    QR_LOG(Level::Error, T,
           "No response to {} consecutive status polls. Assuming the device stopped responding.",
           s.unanswered_polls.load());
    s.set_job_error(
        SessionError::device("Device stopped responding during job (no reply to status polls)."),
        JobStop::Stall);
}

asio::awaitable<Expected<void, SessionError>> send_status_query(SessionShared& s) {
    if (!s.transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));
    if (auto w = co_await s.write_query_byte(); !w)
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
    // The turn is taken before the lock: job lines go on being written while an earlier
    // query's answer is awaited.
    const std::uint64_t query = (co_await s.take_query_turn(true)).value_or(0);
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
    const bool answered = co_await s.await_status_answer(query);
    if (s.response_counter.load() != before) {
        s.unanswered_polls.store(0);
    } else {
        const std::uint32_t n = s.unanswered_polls.fetch_add(1) + 1;
        QR_LOG(Level::Debug, T, "No response to status poll ({}/{} unanswered).", n, limit);
    }
    co_return answered;
}

asio::awaitable<void> recover_deadlock(SessionShared& s) {
    if (!s.transport->is_connected()) {
        QR_LOG(Level::Warn, T, "Cannot recover: transport disconnected.");
        co_return;
    }
    QR_LOG(Level::Info, T, "Deadlock recovery: sending G4 P0.01 to drain planner.");
    s.flow.reset_accounting();
    if (auto w = co_await send_with_flow_control(s, kDeadlockBreakCommand); !w)
        QR_LOG(Level::Warn, T, "Deadlock recovery failed: {}", w.error().display());
}

namespace {
// Waits for the dwell's answer. It is the only answer owed, so once it is in the count is right;
// without it the dwell stays counted, and a later diagnosis weighs it like any line.
asio::awaitable<void> await_recovery_dwell(SessionShared& s) {
    const JobWait wait = co_await wait_for_drain_or_stop(s, kDwellAckWait, s.link_generation.load());
    switch (wait) {
        case JobWait::Ready:
            QR_LOG(Level::Info, T, "Deadlock recovery: all pending acks received.");
            break;
        case JobWait::TimedOut:
            QR_LOG(Level::Warn, T,
                   "Deadlock recovery: timed out waiting for the ack of G4 P0.01; it stays "
                   "counted.");
            break;
        case JobWait::Stopped:
        case JobWait::LinkLost:
            break;
    }
}

// Polls and weighs the evidence, polling a second time when the evidence asks for it.
// Only a report answering the poll itself is weighed: an older one may describe the controller
// before the last lines reached it.
asio::awaitable<LostAcks> poll_and_judge(SessionShared& s, StallEvidence& evidence,
                                         async::Duration stall) {
    if (!co_await poll_status_during_job(s, false)) co_return LostAcks::NotProven;
    LostAcks verdict = judge_lost_acknowledgements(s, evidence, stall);
    if (verdict != LostAcks::Confirm) co_return verdict;
    if (!co_await poll_status_during_job(s, false)) co_return LostAcks::NotProven;
    verdict = judge_lost_acknowledgements(s, evidence, stall);
    co_return verdict == LostAcks::Confirm ? LostAcks::NotProven : verdict;
}

void log_no_evidence(SessionShared& s, const StallEvidence& evidence, const char* waiting_for) {
    if (!controller_idle(s)) {
        QR_LOG(Level::Info, T,
               "Timeout waiting for {} (machine not IDLE). This is normal during slow moves, "
               "dwells and holds. Retrying.",
               waiting_for);
    } else {
        QR_LOG(Level::Info, T,
               "Timeout waiting for {}: machine idle for {:.1f}s with lines pending (a dwell, "
               "or lines waiting behind one); no evidence of lost acknowledgements yet. Retrying.",
               waiting_for,
               evidence.idle_since
                   ? std::chrono::duration<double>(async::Clock::now() - *evidence.idle_since)
                         .count()
                   : 0.0);
    }
}
}  // namespace

asio::awaitable<StallAction> recover_buffer_stall(SessionShared& s, std::size_t size,
                                                  async::Duration stall,
                                                  StallEvidence& evidence) {
    QR_LOG(Level::Warn, T,
           "Buffer stall: timed out waiting for {} bytes. Invoking recovery callback.", size);
    if (s.cancel_requested.load()) co_return StallAction::GiveUp;
    const LostAcks verdict = co_await poll_and_judge(s, evidence, stall);
    if (s.unanswered_polls.load() >= s.config.unanswered_poll_limit) {
        mark_device_unresponsive(s);
        co_return StallAction::GiveUp;
    }
    if (s.with_state([](DeviceState& st) { return st.status == DeviceStatus::Alarm; })) {
        s.set_job_error_if_empty(SessionError::device("Machine entered ALARM state during job."),
                                 JobStop::Alarm);
        co_return StallAction::GiveUp;
    }
    if (!s.flow.would_overflow(size)) {
        QR_LOG(Level::Info, T, "Buffer freed during status poll. Continuing streaming.");
    } else if (!s.config.deadlock_detection) {
        QR_LOG(Level::Debug, T, "Buffer stall timed out (deadlock detection disabled). Retrying.");
    } else if (verdict == LostAcks::Proven) {
        QR_LOG(Level::Warn, T, "Deadlock detected during streaming. Attempting G4 P0.01 recovery.");
        co_await recover_deadlock(s);
        co_await await_recovery_dwell(s);
        evidence.forget();
        if (s.flow.would_overflow(size)) {
            QR_LOG(Level::Error, T, "Recovery failed: buffer still full.");
            co_return StallAction::GiveUp;
        }
    } else {
        log_no_evidence(s, evidence, "buffer space");
    }
    QR_LOG(Level::Info, T, "Recovery successful, retrying send.");
    co_return StallAction::Retry;
}

asio::awaitable<bool> recover_drain_stall(SessionShared& s, StallEvidence& evidence) {
    const async::Duration stall = async::to_duration(s.config.stall_timeout_default);
    // Held from the poll to the dwell's write, so that no line goes out between the evidence
    // and the recovery that relies on it.
    auto guard = co_await s.transport_lock.lock();
    const LostAcks verdict = co_await poll_and_judge(s, evidence, stall);
    if (s.unanswered_polls.load() >= s.config.unanswered_poll_limit) {
        guard.unlock();
        mark_device_unresponsive(s);
        co_return false;
    }
    if (nothing_pending(s)) {
        QR_LOG(Level::Info, T, "Pending acks resolved during status poll.");
        co_return false;
    }
    if (verdict != LostAcks::Proven) {
        log_no_evidence(s, evidence, "acks");
        co_return true;
    }
    // With the last line written, the buffer field's evidence is enough: the controller holds
    // nothing of ours, so the dwell cannot overfill it and no later line's answer can be
    // mistaken for a lost one.
    if (!s.config.deadlock_detection && !evidence.from_buffer_field) {
        QR_LOG(Level::Debug, T,
               "Timeout waiting for acks (deadlock detection disabled, and no buffer field to "
               "prove the acks lost). Retrying.");
        co_return true;
    }
    QR_LOG(Level::Warn, T, "Deadlock detected at end of job. Attempting G4 P0.01 recovery.");
    co_await recover_deadlock(s);
    guard.unlock();
    co_await await_recovery_dwell(s);
    evidence.forget();
    co_return true;
}

}  // namespace quillrace::grbl
