// AsyncMutex: a lock for tasks. One holder at a time, waiters served first come first served,
// and the holder may stay suspended while it holds it (this is the lock that serialises writers
// across a write and its answer). Acquiring suspends the task, never the thread. A task aborted
// while waiting leaves the queue; a task aborted while holding releases the lock through its
// guard's destructor.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "async/waker.hpp"

namespace quillrace::async {

class AsyncMutex {
public:
    // Ownership of the lock; releases it when destroyed (or by `unlock()`).
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Suspends until the lock is ours. Waiters get it in the order they asked.
    asio::awaitable<Guard> lock();
    // Takes the lock only if it is free and nobody is queued.
    std::optional<Guard> try_lock();
    // True while some task holds the lock (a snapshot, for diagnostics and tests).
    bool is_locked() const;
    // Number of tasks queued for the lock (a snapshot, for diagnostics and tests).
    std::size_t queued() const;

private:
    // Passes the lock to the oldest waiter, or frees it. Called with `m_` held.
    void release_locked();
    void release();

    mutable std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<detail::Waker>> queue_;
};

}  // namespace quillrace::async
