// An unbounded multi-producer, single-consumer channel between tasks (and threads): a locked
// deque plus a wake-up signal. Sending never blocks. The receiver sees the end of the stream
// once every sender is gone and the queue is empty; sending after the receiver is gone fails
// and drops the item.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "async/signal.hpp"

namespace quillrace::async {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex m;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Signal ready;  // fired on every item and when the last sender goes
};
}  // namespace detail

// A new channel: one sending end (copy it for more producers) and the receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

// A sending end. Copies count as separate senders; the default-constructed one is closed.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) { add_ref(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `item`; false (item dropped) when the receiving end is gone or this end is empty.
    bool send(T item) const {
        if (!st_) return false;
        {
            std::lock_guard lock(st_->m);
            if (!st_->receiver_alive) return false;
            st_->queue.push_back(std::move(item));
        }
        st_->ready.fire();
        return true;
    }

    // True when nothing sent from here can arrive any more.
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->m);
        return !st_->receiver_alive;
    }

    // Releases this sending end now (the same as destroying it).
    void reset() {
        if (!st_) return;
        bool last;
        {
            std::lock_guard lock(st_->m);
            last = --st_->senders == 0;
        }
        if (last) st_->ready.fire();
        st_.reset();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    void add_ref() {
        if (!st_) return;
        std::lock_guard lock(st_->m);
        ++st_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving end; move-only, one consumer.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        st_ = std::move(o.st_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next item in send order, or nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (!st_) co_return std::nullopt;
            auto listener = st_->ready.listen();
            {
                std::lock_guard lock(st_->m);
                if (!st_->queue.empty()) {
                    T item = std::move(st_->queue.front());
                    st_->queue.pop_front();
                    co_return std::optional<T>(std::move(item));
                }
                if (st_->senders == 0) co_return std::nullopt;
            }
            co_await listener.wait();
        }
    }

    // The next item if one is queued now.
    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::lock_guard lock(st_->m);
        if (st_->queue.empty()) return std::nullopt;
        T item = std::move(st_->queue.front());
        st_->queue.pop_front();
        return item;
    }

    // Drops the receiving end: queued items are discarded and later sends fail.
    void close() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(st_->m);
            st_->receiver_alive = false;
            dropped.swap(st_->queue);
        }
        st_.reset();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto st = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quillrace::async
