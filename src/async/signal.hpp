// Signal: the engine's wake-up signal. `fire()` wakes every task currently listening and stores
// one wake-up for the next listener, so a wake-up that races with a listener's check is never
// lost. Waking says only "something changed": every waiter re-tests its own condition.
//
// The pattern that cannot miss a wake-up:
//     for (;;) {
//         if (condition()) break;
//         auto listener = signal.listen();   // registered from here on
//         if (condition()) break;            // re-test after registering
//         co_await listener.wait();
//     }
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/time.hpp"
#include "async/waker.hpp"

namespace quillrace::async {

class Signal {
public:
    // Interest in the next firing, registered on creation and withdrawn on destruction. Must not
    // outlive its signal.
    class Listener {
    public:
        Listener(Listener&&) noexcept;
        Listener& operator=(Listener&&) = delete;
        ~Listener();

        // Suspends until the signal fires (at once if it fired since `listen()`).
        asio::awaitable<void> wait();
        // The same with a limit: true when fired, false when the deadline passed first.
        asio::awaitable<bool> wait_until(TimePoint deadline);
        asio::awaitable<bool> wait_for(Duration d);

    private:
        friend class Signal;
        Listener(Signal* signal, std::shared_ptr<detail::Waker> waker);
        Signal* signal_;
        std::shared_ptr<detail::Waker> waker_;
    };

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Registers a listener; it takes the stored wake-up if there is one.
    Listener listen();

    // Wakes every registered listener and stores one wake-up for the next `listen()`.
    // Callable from any thread; never blocks beyond a short lock.
    void fire();

    // listen() + wait(): returns on the next firing (or at once on a stored wake-up).
    asio::awaitable<void> wait();

private:
    void unregister(const detail::Waker* waker);

    std::mutex m_;
    bool stored_ = false;
    std::vector<std::shared_ptr<detail::Waker>> waiters_;
};

}  // namespace quillrace::async
