// SessionShared: construction, the guarded state accessors, link status reporting and the
// registered job task.
#include "grbl/session/shared.hpp"

#include <algorithm>

namespace quillrace::grbl {

asio::awaitable<void> JobDone::wait() {
    for (;;) {
        if (finished()) co_return;
        auto listener = signal_.listen();
        if (finished()) co_return;
        co_await listener.wait();
    }
}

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

void SessionShared::set_last_polled_status(DeviceStatus s, std::optional<std::int64_t> rx_free) {
    std::lock_guard lock(polled_m_);
    last_polled_status_ = s;
    last_polled_rx_free_ = rx_free;
}

ConnectionStatus SessionShared::connection_status() const {
    std::lock_guard lock(conn_m_);
    return connection_status_;
}

void SessionShared::set_connection_status(ConnectionStatus status,
                                          std::optional<std::string> message) {
    {
        std::lock_guard lock(conn_m_);
        connection_status_ = status;
    }
    events->connection_status_changed(status, std::move(message));
}

Dialect SessionShared::dialect() const {
    std::shared_lock lock(dialect_m_);
    return dialect_;
}

void SessionShared::update_dialect(Dialect dialect) {
    std::unique_lock lock(dialect_m_);
    dialect_ = std::move(dialect);
}

std::optional<SessionError> SessionShared::job_error() const {
    std::lock_guard lock(job_error_m_);
    return job_error_;
}

std::optional<SessionError> SessionShared::take_job_error() {
    std::lock_guard lock(job_error_m_);
    return std::exchange(job_error_, std::nullopt);
}

void SessionShared::set_job_error(SessionError e) {
    std::lock_guard lock(job_error_m_);
    job_error_ = std::move(e);
}

bool SessionShared::set_job_error_if_empty(SessionError e) {
    std::lock_guard lock(job_error_m_);
    if (job_error_) return false;
    job_error_ = std::move(e);
    return true;
}

void SessionShared::clear_job_error() {
    std::lock_guard lock(job_error_m_);
    job_error_.reset();
}

void SessionShared::set_last_fired_op_index(std::int64_t v) {
    std::lock_guard lock(fired_m_);
    last_fired_op_index_ = v;
}

std::int64_t SessionShared::last_fired_op_index() const {
    std::lock_guard lock(fired_m_);
    return last_fired_op_index_;
}

void SessionShared::register_job_task(JobTaskEntry entry) {
    std::optional<JobTaskEntry> old;
    std::lock_guard lock(job_task_m_);
    std::erase_if(job_tasks_, [](const async::Task& t) { return t.finished(); });
    job_tasks_.push_back(entry.task);
    old = std::exchange(job_task_slot_, std::move(entry));
}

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

SessionError SessionShared::connection_error(const transport::TransportError& e) {
    return SessionError::connection(e.kind == transport::TransportError::Kind::NotConnected
                                        ? std::string("not connected")
                                        : e.message);
}

}  // namespace quillrace::grbl
