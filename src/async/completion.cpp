// Completion: flag + signal, waiters re-test the flag after every wake-up.
#include "async/completion.hpp"

namespace quillrace::async {

void Completion::complete() {
    // The release store pairs with the acquire load in is_complete, so a waiter that reads true
    // also sees what was written before complete().
    done_.store(true, std::memory_order_release);
    signal_.fire();
}

bool Completion::is_complete() const {
    return done_.load(std::memory_order_acquire);
}

void Completion::rearm() {
    done_.store(false, std::memory_order_release);
}

asio::awaitable<void> Completion::wait() {
    while (!is_complete()) {
        auto listener = signal_.listen();
        // A complete() that lands between the loop test and listen() is caught here without
        // suspending.
        if (is_complete()) break;
        co_await listener.wait();
    }
}

asio::awaitable<bool> Completion::wait_until(TimePoint deadline) {
    while (!is_complete()) {
        auto listener = signal_.listen();
        if (is_complete()) break;
        // On timeout the flag is read once more, so a completion that arrives right at the
        // deadline still yields true.
        if (!co_await listener.wait_until(deadline)) co_return is_complete();
    }
    co_return true;
}

asio::awaitable<bool> Completion::wait_for(Duration d) {
    co_return co_await wait_until(deadline_after(d));
}

}  // namespace quillrace::async
