// The wake-up of one suspended task, shared by the signal and the mutex: `wake()` may be called
// from any thread, `park()` suspends the owning task until then (or until a deadline).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "async/time.hpp"

namespace quillrace::async::detail {

class Waker : public std::enable_shared_from_this<Waker> {
public:
    // Marks the waker woken and resumes its parked task, if any. Later calls do nothing more.
    void wake();

    // True once `wake()` has been called.
    bool woken() const;

    // Suspends until `wake()` (returns true) or until `deadline` passes (returns false; no
    // deadline waits for ever). Returns at once when already woken. An abort of the calling
    // task ends the wait by throwing `system_error(operation_aborted)`.
    asio::awaitable<bool> park(std::optional<TimePoint> deadline = std::nullopt);

private:
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

    // Resumes the parked task without marking it woken (used by the deadline timer).
    void nudge();

    mutable std::mutex m_;
    bool woken_ = false;
    // Created by the first `park()`; a one-slot channel (the bool payload is unused; Asio 1.22
    // cannot instantiate a channel of a lone error code) so that a wake-up sent before the task
    // actually suspends is kept, not lost.
    std::optional<Channel> channel_;
};

}  // namespace quillrace::async::detail
