// Completion: a one-shot flag that tasks can wait for. `complete()` sets it and wakes every
// waiter; a completion that happens before a waiter arrives is not lost. `rearm()` clears it
// for the next round (the session re-arms "device responded" on every connection attempt).
#pragma once

#include <atomic>

#include <asio/awaitable.hpp>

#include "async/signal.hpp"
#include "async/time.hpp"

namespace quillrace::async {

class Completion {
public:
    // Sets the flag and wakes every waiter. Callable from any thread.
    void complete();
    bool is_complete() const;
    // Clears the flag; later waiters wait for the next `complete()`.
    void rearm();

    // Suspends until the flag is set (returns at once if it already is).
    asio::awaitable<void> wait();
    // The same with a limit: true when complete, false when the time ran out first.
    asio::awaitable<bool> wait_until(TimePoint deadline);
    asio::awaitable<bool> wait_for(Duration d);

private:
    std::atomic<bool> done_{false};
    Signal signal_;
};

}  // namespace quillrace::async
