// Time helpers for the engine's tasks: seconds-to-duration conversion (negative or NaN counts as
// zero), cancellable sleeps, a yield to the scheduler, and "whichever comes first" time-outs.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

namespace quillrace::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// A wait of `seconds`: negative and NaN values become zero; huge values are capped (about 30
// years) so that adding the result to `Clock::now()` never overflows.
Duration to_duration(double seconds);

// now() + d, saturating at the far future instead of overflowing.
TimePoint deadline_after(Duration d);

// Suspends the calling task for `d` (or until the given time). Abortable like any other wait.
asio::awaitable<void> sleep(Duration d);
asio::awaitable<void> sleep(double seconds);
asio::awaitable<void> sleep_until(TimePoint t);

// Lets every other ready task run once before the caller continues.
asio::awaitable<void> yield();

// Runs `op` against a timer; whichever finishes first wins and the other is cancelled.
// Returns the result of `op`, or nothing when the time ran out first. Run it inside a task
// spawned with `Task::spawn` (a strand): the two branches cancel each other through Asio's
// cancellation slots, which must not be driven from two threads at once.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Duration d) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<T> result;
    try {
        auto r = co_await (std::move(op) || sleep(d));
        if (r.index() == 0) result.emplace(std::move(std::get<0>(r)));
    } catch (const asio::multiple_exceptions& e) {
        // Both branches failed (an abort ends both): report the first, as a single wait would.
        std::rethrow_exception(e.first_exception());
    }
    co_return result;
}

// The same for an operation without a result: true when `op` finished first.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Duration d);

}  // namespace quillrace::async
