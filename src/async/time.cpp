// Time helpers: duration conversion, sleeps, yield and time-outs.
#include "async/time.hpp"

#include <cmath>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillrace::async {

namespace {
// About 30 years: long enough to mean "never", short enough never to overflow a time point.
constexpr double kMaxSeconds = 1e9;
}  // namespace

Duration to_duration(double seconds) {
    if (!(seconds > 0.0)) return Duration::zero();  // negative, zero and NaN
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

TimePoint deadline_after(Duration d) {
    TimePoint now = Clock::now();
    if (d <= Duration::zero()) return now;
    // Comparing against max() - now, rather than computing now + d first, keeps the check itself
    // from overflowing; d = Duration::max() yields TimePoint::max().
    if (d > TimePoint::max() - now) return TimePoint::max();
    return now + d;
}

asio::awaitable<void> sleep(Duration d) {
    co_await sleep_until(deadline_after(d));
}

asio::awaitable<void> sleep(double seconds) {
    co_await sleep(to_duration(seconds));
}

asio::awaitable<void> sleep_until(TimePoint t) {
    // The timer waits on the caller's executor until the absolute time t; a t already past
    // completes without waiting.
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield() {
    // Posting the resumption queues it behind the work already waiting on the executor.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Duration d) {
    using namespace asio::experimental::awaitable_operators;
    bool finished = false;
    try {
        // Both branches start together; index 0 of r means op finished first, index 1 means the
        // sleep did, and the loser is cancelled.
        auto r = co_await (std::move(op) || sleep(d));
        finished = r.index() == 0;
    } catch (const asio::multiple_exceptions& e) {
        // When both branches fail, only the first error escapes.
        std::rethrow_exception(e.first_exception());
    }
    co_return finished;
}

}  // namespace quillrace::async
