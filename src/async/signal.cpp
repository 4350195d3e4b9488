// Signal: wake all current listeners, store one wake-up for the next.
#include "async/signal.hpp"

#include <algorithm>

namespace quillrace::async {

Signal::Listener::Listener(Signal* signal, std::shared_ptr<detail::Waker> waker)
    : signal_(signal), waker_(std::move(waker)) {}

Signal::Listener::Listener(Listener&& other) noexcept
    : signal_(other.signal_), waker_(std::move(other.waker_)) {}

Signal::Listener::~Listener() {
    // A moved-from listener has a null waker and skips this step; if fire() already took the
    // waker, unregister finds nothing to remove.
    if (waker_) signal_->unregister(waker_.get());
}

asio::awaitable<void> Signal::Listener::wait() {
    co_await waker_->park();
}

asio::awaitable<bool> Signal::Listener::wait_until(TimePoint deadline) {
    co_return co_await waker_->park(deadline);
}

asio::awaitable<bool> Signal::Listener::wait_for(Duration d) {
    co_return co_await waker_->park(deadline_after(d));
}

Signal::Listener Signal::listen() {
    auto waker = std::make_shared<detail::Waker>();
    std::lock_guard lock(m_);
    // A stored wake-up is taken by exactly one new listener: its waker is woken at once, so its
    // wait returns immediately, and it is never added to waiters_.
    if (stored_) {
        stored_ = false;
        waker->wake();
    } else {
        waiters_.push_back(waker);
    }
    return Listener(this, std::move(waker));
}

void Signal::fire() {
    std::vector<std::shared_ptr<detail::Waker>> woken;
    {
        std::lock_guard lock(m_);
        // The waiters are swapped out under the lock and woken after it is released, so wake()
        // never runs with m_ held; stored_ is set even when listeners were woken, which is why
        // every waiter must re-test its condition.
        woken.swap(waiters_);
        stored_ = true;
    }
    for (auto& w : woken) w->wake();
}

asio::awaitable<void> Signal::wait() {
    Listener listener = listen();
    co_await listener.wait();
}

void Signal::unregister(const detail::Waker* waker) {
    std::lock_guard lock(m_);
    // The match is on the raw pointer passed by the listener, and only that one entry is erased.
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const auto& w) { return w.get() == waker; });
    if (it != waiters_.end()) waiters_.erase(it);
}

}  // namespace quillrace::async
