// SessionShared: construction, the guarded state accessors, link status reporting and the
// registered job task.
#include "grbl/session/shared.hpp"

#include <algorithm>
#include <charconv>

#include "async/time.hpp"

#include "grbl/parser/chars.hpp"
#include "grbl/parser/errors.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

// Lines that arrive after the response has ended are refused, so what a waiter reads after the end
// does not change.
bool CommandResponse::add_line(std::string line) {
    std::lock_guard lock(m_);
    if (ended_) return false;
    lines_.push_back(std::move(line));
    return true;
}

// Only the first end counts; a later answer, fail or abandon returns false. The failure and final
// line are stored under the lock, and both started and done are completed after it is released, so
// a waiter on started is also freed when the response ends before any line came.
bool CommandResponse::end(std::optional<SessionError> failure,
                          std::optional<std::string> last_line) {
    {
        std::lock_guard lock(m_);
        if (ended_) return false;
        ended_ = true;
        failure_ = std::move(failure);
        if (last_line) lines_.push_back(std::move(*last_line));
    }
    started.complete();
    done.complete();
    return true;
}

// The three ways to end: answer appends the final line, fail records an error with no line, and
// abandon ends with neither.
bool CommandResponse::answer(std::string last_line) { return end(std::nullopt, std::move(last_line)); }

bool CommandResponse::fail(SessionError error) { return end(std::move(error), std::nullopt); }

bool CommandResponse::abandon() { return end(std::nullopt, std::nullopt); }

Lines CommandResponse::lines() const {
    std::lock_guard lock(m_);
    return lines_;
}

// A recorded failure wins over any lines gathered before it: those lines are then not returned.
Expected<Lines, SessionError> CommandResponse::outcome() const {
    std::lock_guard lock(m_);
    if (failure_) return Unexpected(*failure_);
    return lines_;
}

namespace {
// How many times a reset after a critical alarm is written again when no banner answers it.
constexpr int kCriticalResetRetries = 3;

// Only spaces and tabs are trimmed, the padding a GRBL code may carry.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

// The code is the text between the first colon and the next one, trimmed: "error:20" gives "20",
// "ALARM:1" gives "1", "error:9:extra" gives "9". It is looked up in the alarm table or the error
// table, depending on the prefix.
SessionError refusal(std::string_view command, std::string_view report) {
    const bool alarm = report.starts_with("ALARM:");
    std::string_view code = report.substr(report.find(':') + 1);
    code = trim_ascii(code.substr(0, code.find(':')));
    const DeviceError e = alarm ? parser::alarm_code_to_device_error(code)
                                : parser::error_code_to_device_error(code);
    return SessionError::device(fmt::format("'{}' failed: GRBL {} {} ({}): {}", command,
                                            alarm ? "alarm" : "error", e.code, e.title,
                                            e.description));
}

// An ALARM line anywhere in the response counts, but an error line only counts when it is the last
// line.
std::optional<std::string> refusal_line(const Lines& lines) {
    for (const std::string& line : lines)
        if (line.starts_with("ALARM:")) return line;
    if (!lines.empty() && lines.back().starts_with("error:")) return lines.back();
    return std::nullopt;
}

// The second check after listen() catches a finish that came between the first check and the
// listener's creation; without it that wake-up would be lost and the wait could hang.
asio::awaitable<void> JobDone::wait() {
    for (;;) {
        if (finished()) co_return;
        auto listener = signal_.listen();
        if (finished()) co_return;
        co_await listener.wait();
    }
}

// A cached receive buffer size from the configuration seeds flow control, so counting starts from
// it rather than from flow's own default.
SessionShared::SessionShared(asio::any_io_executor ex, SessionConfig cfg, Dialect dialect,
                             std::shared_ptr<SessionEvents> ev,
                             std::shared_ptr<transport::Transport> link)
    : executor(std::move(ex)),
      config(std::move(cfg)),
      events(std::move(ev)),
      transport(std::move(link)),
      dialect_(std::move(dialect)) {
    if (config.cached_rx_buffer_size) flow.set_rx_buffer_size(*config.cached_rx_buffer_size);
}

SessionShared::~SessionShared() = default;

DeviceState SessionShared::state() const {
    std::lock_guard lock(state_m_);
    return device_state_;
}

DeviceStatus SessionShared::last_polled_status() const {
    std::lock_guard lock(polled_m_);
    return last_polled_status_;
}

std::optional<std::int64_t> SessionShared::last_polled_rx_free() const {
    std::lock_guard lock(polled_m_);
    return last_polled_rx_free_;
}

// The state and the free receive bytes are written together under polled_m_, so one poll's answer
// replaces both values at once.
void SessionShared::set_last_polled_status(DeviceStatus s, std::optional<std::int64_t> rx_free) {
    std::lock_guard lock(polled_m_);
    last_polled_status_ = s;
    last_polled_rx_free_ = rx_free;
}

ConnectionStatus SessionShared::connection_status() const {
    std::lock_guard lock(conn_m_);
    return connection_status_;
}

// The status is stored before the signal fires and the events run, so anything they wake reads the
// new value; both run outside conn_m_.
void SessionShared::set_connection_status(ConnectionStatus status,
                                          std::optional<std::string> message) {
    {
        std::lock_guard lock(conn_m_);
        connection_status_ = status;
    }
    connection_signal_.fire();
    events->connection_status_changed(status, std::move(message));
}

// Readers share the lock and each get a copy; update_dialect takes it exclusively, so a reader
// never sees a half-replaced dialect.
Dialect SessionShared::dialect() const {
    std::shared_lock lock(dialect_m_);
    return dialect_;
}

void SessionShared::update_dialect(Dialect dialect) {
    std::unique_lock lock(dialect_m_);
    dialect_ = std::move(dialect);
}

// The action is moved out under the lock and run outside it, so it runs at most once even when
// stop is called concurrently or repeatedly.
void OperationStop::stop() {
    std::function<void()> action;
    {
        std::lock_guard lock(m_);
        if (stopped_) return;
        stopped_ = true;
        action = std::move(action_);
    }
    if (action) action();
}

// Before a stop, the action replaces any earlier one; after a stop, it runs at once on the
// caller's thread.
void OperationStop::on_stop(std::function<void()> action) {
    {
        std::lock_guard lock(m_);
        if (!stopped_) {
            action_ = std::move(action);
            return;
        }
    }
    if (action) action();
}

bool OperationStop::stopped() const {
    std::lock_guard lock(m_);
    return stopped_;
}

std::optional<SessionError> SessionShared::job_error() const {
    std::lock_guard lock(job_error_m_);
    if (!job_fault_) return std::nullopt;
    return job_fault_->error;
}

// Reading and clearing happen under one lock, so a fault is handed to exactly one caller.
std::optional<JobFault> SessionShared::take_job_fault() {
    std::lock_guard lock(job_error_m_);
    return std::exchange(job_fault_, std::nullopt);
}

// An earlier fault reported by the controller stands, while any other earlier fault is replaced.
// after_cancel records whether a cancel had been requested when the error was raised.
void SessionShared::set_job_error(SessionError e, JobStop reason) {
    JobFault fault{reason, std::move(e), std::nullopt, std::nullopt, cancel_requested.load()};
    std::lock_guard lock(job_error_m_);
    if (job_fault_ && reported_by_controller(job_fault_->reason)) return;
    job_fault_ = std::move(fault);
}

// Unlike set_job_error, any earlier fault stands. The return value tells whether this one was
// recorded.
bool SessionShared::set_job_error_if_empty(SessionError e, JobStop reason) {
    JobFault fault{reason, std::move(e), std::nullopt, std::nullopt, cancel_requested.load()};
    std::lock_guard lock(job_error_m_);
    if (job_fault_) return false;
    job_fault_ = std::move(fault);
    return true;
}

// Marking the tracked acknowledgements ended stops note_job_ack from advancing `through` past the
// fault.
void SessionShared::set_job_fault(JobFault fault) {
    fault.after_cancel = cancel_requested.load();
    std::lock_guard lock(job_error_m_);
    if (job_acks_) job_acks_->ended.store(true);
    // An alarm is the machine's present condition (it locked itself): it replaces an earlier
    // error; otherwise the first report stands.
    const bool replaces = !job_fault_ || !reported_by_controller(job_fault_->reason) ||
                          (fault.reason == JobStop::Alarm && job_fault_->reason != JobStop::Alarm);
    // For example, an earlier controller error followed by an Alarm is replaced, an earlier Alarm
    // followed by an error stays, and an earlier host-side error always gives way.
    if (replaces) job_fault_ = std::move(fault);
}

void SessionShared::clear_job_error() {
    std::lock_guard lock(job_error_m_);
    job_fault_.reset();
}

void SessionShared::track_job_acks(std::shared_ptr<JobAcks> acks) {
    std::lock_guard lock(job_error_m_);
    job_acks_ = std::move(acks);
}

void SessionShared::note_job_ack(const PendingCommand& line, bool ok) {
    if (!line.job_line) return;
    std::lock_guard lock(job_error_m_);
    if (!job_acks_ || line.job_line->job != job_acks_->job) return;
    if (!ok) job_acks_->ended.store(true);
    if (job_acks_->ended.load() || !line.job_line->ends_line) return;
    if (line.job_line->line > job_acks_->through.load()) job_acks_->through.store(line.job_line->line);
}

void SessionShared::set_last_fired_op_index(std::int64_t v) {
    std::lock_guard lock(fired_m_);
    last_fired_op_index_ = v;
}

std::int64_t SessionShared::last_fired_op_index() const {
    std::lock_guard lock(fired_m_);
    return last_fired_op_index_;
}

// `old` is declared before the lock guard, so the replaced entry is destroyed after job_task_m_ is
// released. Finished tasks are pruned, and every unfinished one stays listed for in_job_task even
// after a newer task takes the slot.
void SessionShared::register_job_task(JobTaskEntry entry) {
    std::optional<JobTaskEntry> old;
    std::lock_guard lock(job_task_m_);
    std::erase_if(job_tasks_, [](const async::Task& t) { return t.finished(); });
    job_tasks_.push_back(entry.task);
    old = std::exchange(job_task_slot_, std::move(entry));
}

// The slot is cleared only when it still holds this task's `done`; a newer registration is left
// alone.
void SessionShared::unregister_job_task(const std::shared_ptr<JobDone>& done) {
    std::optional<JobTaskEntry> old;
    std::lock_guard lock(job_task_m_);
    if (job_task_slot_ && job_task_slot_->done == done) old = std::exchange(job_task_slot_, {});
}

bool SessionShared::job_task_pending() const {
    std::lock_guard lock(job_task_m_);
    return job_task_slot_ && !job_task_slot_->done->finished();
}

// Each job task runs on a strand of its own, so "running inside a job task" is exactly "this
// thread is currently executing on a job task's strand". This follows the task across worker
// threads, unlike a thread-local flag, and does not depend on the task still being in the slot.
bool SessionShared::in_job_task() const {
    std::lock_guard lock(job_task_m_);
    return std::any_of(job_tasks_.begin(), job_tasks_.end(),
                       [](const async::Task& t) { return t.running_here(); });
}

// A job task waiting for itself would never finish, so it returns at once. The entry is taken out
// of the slot, so a second caller finds it empty and does not wait.
asio::awaitable<void> SessionShared::wait_for_job_task() {
    if (in_job_task()) co_return;
    std::optional<JobTaskEntry> entry;
    {
        std::lock_guard lock(job_task_m_);
        entry = std::exchange(job_task_slot_, std::nullopt);
    }
    if (!entry) co_return;
    co_await entry->done->wait();
}

// It is true as soon as the reset count differs from `seen`. On timeout the count is read once
// more, so a reset that landed at the deadline still counts.
asio::awaitable<bool> SessionShared::wait_for_reset(std::uint64_t seen, async::Duration timeout) {
    const async::TimePoint deadline = async::deadline_after(timeout);
    for (;;) {
        if (controller_resets.load() != seen) co_return true;
        auto listener = reset_signal.listen();
        if (controller_resets.load() != seen) co_return true;
        if (!co_await listener.wait_until(deadline)) co_return controller_resets.load() != seen;
    }
}

// The count of written resets goes up before the write, and reset_settled compares it with the
// resets greeted by a banner.
asio::awaitable<transport::TransportResult> SessionShared::write_soft_reset() {
    static const std::uint8_t reset[] = {0x18};
    soft_resets_written_.fetch_add(1);
    if (!control.critical_alarm_unreset()) co_return co_await transport->write(reset);

    // After a critical alarm GRBL drops a reset that comes before its "[MSG:Reset to
    // continue]", and one that comes while it is still getting ready to wait for it. The
    // message follows the alarm at once: it is waited for no longer than an answer to a status
    // query, and a reset not answered with a banner in that time is written again.
    const async::Duration limit = query_answer_limit();
    if (control.awaiting_reset_message() &&
        !co_await control.wait([&] { return !control.awaiting_reset_message(); }, limit))
        QR_LOG(log::Level::Warn, kSessionTarget,
               "No [MSG:Reset to continue] after the critical alarm; resetting anyway.");
    // The reset count is taken before the write, so a banner that answers this very write is
    // counted as new.
    const std::uint64_t seen = control.reset_count();
    transport::TransportResult written = co_await transport->write(reset);
    // The reset is written again at most three times, four writes in all, and only while writes
    // succeed. The result of the last write is returned.
    for (int again = 0; again < kCriticalResetRetries && written; ++again) {
        if (co_await control.wait([&] { return control.reset_count() > seen; }, limit)) break;
        QR_LOG(log::Level::Warn, kSessionTarget,
               "No welcome banner after the soft reset that follows a critical alarm; "
               "sending it again.");
        written = co_await transport->write(reset);
    }
    co_return written;
}

// It waits until every reset written has been greeted by a banner, with command_timeout as the
// overall limit.
asio::awaitable<void> SessionShared::reset_settled() {
    const async::TimePoint deadline =
        async::deadline_after(async::to_duration(config.command_timeout));
    for (;;) {
        const std::uint64_t written = soft_resets_written_.load();
        if (soft_resets_greeted_.load() >= written) co_return;
        // Greetings are checked again after `seen` is read: a banner counted between the two reads
        // would otherwise be waited for in vain.
        const std::uint64_t seen = controller_resets.load();
        if (soft_resets_greeted_.load() >= written) co_return;
        const async::TimePoint now = async::Clock::now();
        if (now >= deadline || !co_await wait_for_reset(seen, deadline - now)) {
            QR_LOG(log::Level::Warn, kSessionTarget,
                   "No welcome banner after the soft reset; writing lines again.");
            // On timeout, greeted is raised to written, so later callers do not wait for the
            // missing banners again. The compare-exchange only ever raises the count, so a
            // concurrent greeting is not undone.
            std::uint64_t greeted = soft_resets_greeted_.load();
            while (greeted < written && !soft_resets_greeted_.compare_exchange_weak(greeted, written)) {
            }
            co_return;
        }
    }
}

// Pending commands without an owner are skipped; each owner's response is ended with `e`.
void SessionShared::fail_owners(const std::vector<PendingCommand>& forgotten,
                                const SessionError& e) {
    for (const PendingCommand& p : forgotten)
        if (p.owner) p.owner->fail(e);
}

// The in-progress count makes begin_job wait until the cancel ends. The return value tells whether
// a job was active, and clears that flag in the same step.
bool SessionShared::begin_cancel() {
    std::lock_guard lock(lifecycle_m_);
    ++cancels_in_progress_;
    cancel_requested.store(true);
    return job_active.exchange(false);
}

// It acts only on the current, active job: nullopt means it is another job or none, and then
// nothing is counted or requested.
std::optional<bool> SessionShared::begin_cancel(std::uint64_t job) {
    std::lock_guard lock(lifecycle_m_);
    if (job != job_number_ || !job_active.load()) return std::nullopt;
    ++cancels_in_progress_;
    cancel_requested.store(true);
    return job_active.exchange(false);
}

// The listener is taken before the check, so an end_cancel that fires in between still wakes this
// wait.
asio::awaitable<void> SessionShared::cancels_finished() {
    for (;;) {
        auto listener = cancels_done_.listen();
        if (!cancel_in_progress()) co_return;
        co_await listener.wait();
    }
}

// Only the last of overlapping cancels fires the signal, so waiters resume when none is left.
void SessionShared::end_cancel() {
    {
        std::lock_guard lock(lifecycle_m_);
        if (--cancels_in_progress_ != 0) return;
    }
    cancels_done_.fire();
}

bool SessionShared::cancel_in_progress() const {
    std::lock_guard lock(lifecycle_m_);
    return cancels_in_progress_ != 0;
}

// A new job waits out every cancel in progress, then clears cancel_requested and takes the next
// job number under the same lock, so no cancel can slip in between.
asio::awaitable<std::uint64_t> SessionShared::begin_job() {
    for (;;) {
        auto listener = cancels_done_.listen();
        {
            std::lock_guard lock(lifecycle_m_);
            if (cancels_in_progress_ == 0) {
                cancel_requested.store(false);
                job_active.store(true);
                co_return ++job_number_;
            }
        }
        co_await listener.wait();
    }
}

SessionShared::JobWriteFence::JobWriteFence(SessionShared& s) : s_(&s) {
    s_->job_writes_.fetch_add(1);
}

// Exchanging the pointer for null makes a second release do nothing. The fence that brings the
// count to zero fires the signal.
void SessionShared::JobWriteFence::release() {
    SessionShared* s = std::exchange(s_, nullptr);
    if (s && s->job_writes_.fetch_sub(1) == 1) s->job_writes_done_.fire();
}

asio::awaitable<void> SessionShared::job_writes_done() {
    for (;;) {
        if (job_writes_.load() == 0) co_return;
        auto listener = job_writes_done_.listen();
        if (job_writes_.load() == 0) co_return;
        co_await listener.wait();
    }
}

namespace {
// The two numbers of a "Bf:planner,rx" field, if the report has a well-formed one.
std::optional<std::pair<std::int64_t, std::int64_t>> buffer_field(std::string_view report) {
    // For example, "<Idle|MPos:0,0,0|Bf:15,128|FS:0,0>" gives (15, 128). A field that is not two
    // numbers separated by a comma and followed by '|' or '>' counts as no field.
    const std::size_t at = report.find("|Bf:");
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = report.data() + at + 4;
    const char* end = report.data() + report.size();
    std::pair<std::int64_t, std::int64_t> v;
    auto a = std::from_chars(p, end, v.first);
    if (a.ec != std::errc() || a.ptr == end || *a.ptr != ',') return std::nullopt;
    auto b = std::from_chars(a.ptr + 1, end, v.second);
    if (b.ec != std::errc() || b.ptr == end || (*b.ptr != '|' && *b.ptr != '>'))
        return std::nullopt;
    return v;
}
}  // namespace

// The state word is everything after '<' up to the first '|' or '>', such as "Idle" or "Hold:0".
// The most-free values keep the largest free counts ever reported, the reference for an empty
// buffer.
void SessionShared::note_status_report(std::string_view report) {
    const auto buffers = buffer_field(report);
    report.remove_prefix(std::min<std::size_t>(1, report.size()));  // '<'
    const std::string_view word = report.substr(0, report.find_first_of("|>"));
    {
        std::lock_guard lock(polled_m_);
        state_word_.assign(word);
        buffers_free_ = buffers;
        if (buffers) {
            buffers_most_free_.first = std::max(buffers_most_free_.first, buffers->first);
            buffers_most_free_.second = std::max(buffers_most_free_.second, buffers->second);
        }
    }
    status_reports_.fetch_add(1);
}

// A report without a buffer field also answers true here.
bool SessionShared::buffers_reported_empty() const {
    std::lock_guard lock(polled_m_);
    return !buffers_free_ || *buffers_free_ == buffers_most_free_;
}

bool SessionShared::reported_idle_and_empty(std::size_t rx_capacity) const {
    std::lock_guard lock(polled_m_);
    return state_word_ == "Idle" && buffers_free_ &&
           buffers_free_->second >= static_cast<std::int64_t>(rx_capacity);
}

SessionShared::HeldLines SessionShared::reported_held_lines(std::size_t rx_capacity) const {
    std::lock_guard lock(polled_m_);
    const std::string_view word = state_word_;
    // In these states the controller runs no motion, so its buffer field alone can show whether it
    // still holds lines.
    const bool stopped = word == "Idle" || word == "Alarm" || word == "Check" || word == "Sleep";
    if (!stopped) return HeldLines::Some;
    if (!buffers_free_) return HeldLines::Unknown;
    // An empty planner is what the most free ever reported says (GRBL starts empty); a planner
    // never seen here is taken as empty when stopped: Idle and Alarm run no block.
    const bool rx_empty = buffers_free_->second >= static_cast<std::int64_t>(rx_capacity);
    const bool planner_empty = buffers_free_->first >= buffers_most_free_.first;
    return rx_empty && planner_empty ? HeldLines::None : HeldLines::Some;
}

// For example, with 16 planner blocks reported and 12 free, it gives "Idle, 4 blocks queued".
// Without a known block count it names the free blocks instead.
std::string SessionShared::describe_reported_state() const {
    std::lock_guard lock(polled_m_);
    std::string text = state_word_.empty() ? std::string("no state") : state_word_;
    if (!buffers_free_) return text;
    const std::int64_t blocks = reported_planner_blocks_.load();
    if (blocks > 0 && buffers_free_->first <= blocks)
        return fmt::format("{}, {} blocks queued", text, blocks - buffers_free_->first);
    return fmt::format("{}, {} planner blocks free", text, buffers_free_->first);
}

std::optional<SessionError> SessionShared::refuse_if_observing(std::string_view what) const {
    if (!config.observe) return std::nullopt;
    return SessionError::invalid_input(
        fmt::format("This session only observes the machine: it does not {}.", what));
}

// The trimmed line must equal one of the reads exactly: "$$ " passes, but "$$x" or "$10=1" is
// refused.
std::optional<SessionError> SessionShared::refuse_observed_line(std::string_view line) const {
    if (!config.observe) return std::nullopt;
    const std::string_view text = parser::trim(line);
    // The reads: build info, settings, offsets, parser state, startup lines, help, and
    // grblHAL's descriptions of its settings, groups, alarms and errors.
    static constexpr std::string_view kReads[] = {"$I",  "$$",  "$#",  "$G",  "$N",
                                                  "$",   "$ES", "$EG", "$EA", "$EE"};
    if (std::find(std::begin(kReads), std::end(kReads), text) == std::end(kReads))
        return SessionError::invalid_input(fmt::format(
            "This session only observes the machine: it writes no line but the reads $I, $$, "
            "$#, $G, $N (and grblHAL's $ES, $EG, $EA, $EE), not '{}'.",
            text));
    // A line of ours in another host's stream would overflow the receive buffer that host
    // counts, and its acknowledgements would be taken for ours.
    if (observing_foreign_lines_.load() ||
        reported_held_lines(known_rx_capacity()) == HeldLines::Some)
        return SessionError::other(fmt::format(
            "The controller holds lines of another host ({}): an observing session writes "
            "nothing while it does.",
            describe_reported_state()));
    return std::nullopt;
}

// An override in the configuration comes first, then the reported size, then flow's size. For
// example, with 128 reported and an empty buffer reporting 127 free, the capacity is 127.
std::size_t SessionShared::known_rx_capacity() const {
    if (auto size = config.override_size()) return *size;
    const std::size_t reported = reported_rx_size_.load();
    if (reported == 0) return flow.rx_buffer_size();
    // grblHAL states one byte more than its buffer holds: empty, it reports that one less free.
    return empty_rx_free_.load() + 1 == reported ? reported - 1 : reported;
}

// A caller that already holds a guard takes only transport_lock. Others take link_owner_lock
// first, always in that order, and the gate is released when this returns, so it only orders how
// transport_lock is acquired.
asio::awaitable<async::AsyncMutex::Guard> SessionShared::lock_for_lines(
    const async::AsyncMutex::Guard* owner) {
    if (owner) co_return co_await transport_lock.lock();
    auto gate = co_await link_owner_lock.lock();
    auto guard = co_await transport_lock.lock();
    co_return guard;
}

std::string SessionShared::last_state_word() const {
    std::lock_guard lock(polled_m_);
    return state_word_;
}

// The caller holds queries_m_. For example, with 3 queries written and 5 reports, the adjustment
// drops by 2 and 3 is returned, so unasked reports do not count as answers to later queries.
std::int64_t SessionShared::answered_queries_locked() {
    // Reports beyond the queries written came unasked: count from here.
    const auto answered = static_cast<std::int64_t>(status_reports_.load()) + reports_adjust_;
    if (answered > static_cast<std::int64_t>(queries_))
        reports_adjust_ -= answered - static_cast<std::int64_t>(queries_);
    return std::min(answered, static_cast<std::int64_t>(queries_));
}

// The adjustment is raised so that reports plus adjustment reach `number`: with 4 reports and
// number 6 it becomes 2. It is never lowered here.
void SessionShared::give_up_queries_through(std::uint64_t number) {
    std::lock_guard lock(queries_m_);
    const auto reports = static_cast<std::int64_t>(status_reports_.load());
    if (reports + reports_adjust_ < static_cast<std::int64_t>(number))
        reports_adjust_ = static_cast<std::int64_t>(number) - reports;
}

// The answer limit is the poll response interval times the number of attempts.
async::Duration SessionShared::query_answer_limit() const {
    return async::to_duration(config.poll_response_interval * config.poll_response_attempts);
}

// At most one query is unanswered at a time. A caller that waits gets the next query number once
// the earlier answer came or was given up on.
asio::awaitable<std::optional<std::uint64_t>> SessionShared::take_query_turn(bool wait) {
    for (;;) {
        std::uint64_t in_flight = 0;
        async::TimePoint given_up_at;
        {
            std::lock_guard lock(queries_m_);
            if (answered_queries_locked() >= static_cast<std::int64_t>(queries_)) {
                query_written_at_ = async::Clock::now();
                co_return ++queries_;
            }
            in_flight = queries_;
            given_up_at = query_written_at_ + query_answer_limit();
            // The caller that does not wait (the background poll) skips its turn while an
            // answer may still come; once it cannot (a query lost in a reset), the query is
            // given up below, or no poll would ever be written again.
            if (!wait && async::Clock::now() < given_up_at) co_return std::nullopt;
        }
        const auto answered = [&] {
            std::lock_guard lock(queries_m_);
            return answered_queries_locked() >= static_cast<std::int64_t>(in_flight);
        };
        const async::TimePoint now = async::Clock::now();
        // After an answer, the loop takes the turn again from the top, since another caller may
        // have written a query in the meantime.
        if (now < given_up_at && co_await control.wait(answered, given_up_at - now)) continue;
        // No answer in time (lost in a reset, say): it is not waited for again.
        give_up_queries_through(in_flight);
    }
}

asio::awaitable<transport::TransportResult> SessionShared::write_query_byte() {
    static constexpr std::uint8_t kQuery[] = {'?'};
    co_return co_await transport->write(kQuery);
}

asio::awaitable<transport::TransportResult> SessionShared::write_status_query(
    std::uint64_t* number) {
    const std::optional<std::uint64_t> turn = co_await take_query_turn(true);
    if (number) *number = turn.value_or(0);
    co_return co_await write_query_byte();
}

// It returns false without writing anything when the transport is down or the write fails.
asio::awaitable<bool> SessionShared::poll_status_once() {
    if (!transport->is_connected()) co_return false;
    std::uint64_t number = 0;
    if (!co_await write_status_query(&number)) co_return false;
    co_return co_await await_status_answer(number);
}

// The answer is the report that brings reports plus adjustment up to this query's number.
asio::awaitable<bool> SessionShared::await_status_answer(std::uint64_t number) {
    auto answered = [&] {
        std::lock_guard lock(queries_m_);
        return static_cast<std::int64_t>(status_reports_.load()) + reports_adjust_ >=
               static_cast<std::int64_t>(number);
    };
    // Woken by every report, so a caller that polls again at once sees the answer as soon as
    // it has been handled.
    if (co_await control.wait(answered, query_answer_limit())) co_return true;
    // This query, or one before it, went unanswered: those answers are not waited for again.
    give_up_queries_through(number);
    co_return false;
}

// A NotConnected error gets a fixed message; any other error keeps the transport's message.
SessionError SessionShared::connection_error(const transport::TransportError& e) {
    return SessionError::connection(e.kind == transport::TransportError::Kind::NotConnected
                                        ? std::string("not connected")
                                        : e.message);
}

}  // namespace quillrace::grbl
