// AsyncMutex: FIFO hand-over of one lock between tasks.
#include "async/mutex.hpp"

#include <algorithm>

namespace quillrace::async {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<detail::Waker> waker;
    {
        std::lock_guard lock(m_);
        if (!locked_ && queue_.empty()) {
            locked_ = true;
            co_return Guard(this);
        }
        waker = std::make_shared<detail::Waker>();
        queue_.push_back(waker);
    }
    try {
        co_await waker->park();
    } catch (...) {
        // Aborted while queued. If the lock was handed to us in the meantime, pass it on;
        // otherwise just leave the queue.
        std::lock_guard lock(m_);
        if (waker->woken()) {
            release_locked();
        } else {
            queue_.erase(std::find(queue_.begin(), queue_.end(), waker));
        }
        throw;
    }
    // `release_locked` kept `locked_` set and woke us: the lock is ours.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(m_);
    return locked_;
}

std::size_t AsyncMutex::queued() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

void AsyncMutex::release() {
    std::lock_guard lock(m_);
    release_locked();
}

void AsyncMutex::release_locked() {
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->wake();  // only posts the waiter's resumption
}

}  // namespace quillrace::async
