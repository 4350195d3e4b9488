// One task's wake-up: a mutex-guarded flag plus a one-slot thread-safe channel to resume it.
#include "async/waker.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillrace::async::detail {

void Waker::wake() {
    std::lock_guard lock(m_);
    if (woken_) return;
    woken_ = true;
    // The channel only posts the parked task's resumption; it never runs it inline.
    if (channel_) channel_->try_send(std::error_code{}, true);
}

bool Waker::woken() const {
    std::lock_guard lock(m_);
    return woken_;
}

void Waker::nudge() {
    std::lock_guard lock(m_);
    if (channel_) channel_->try_send(std::error_code{}, true);
}

asio::awaitable<bool> Waker::park(std::optional<TimePoint> deadline) {
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(m_);
        if (woken_) co_return true;
        if (!channel_) channel_.emplace(ex, 1);
    }
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(ex, *deadline);
        timer->async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->nudge();
        });
    }
    // The channel is created once and never replaced, so using it outside the lock is safe.
    // A message may be stale (a timer of an earlier wait); re-test after every one.
    for (;;) {
        auto [ec, unused] =
            co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) throw std::system_error(asio::error::operation_aborted);
        if (woken()) co_return true;
        if (deadline && Clock::now() >= *deadline) co_return false;
    }
}

}  // namespace quillrace::async::detail
