// The in-memory transport: shared state with one short lock per field.
#include "grbl/transport/mock.hpp"

namespace quillrace::grbl::transport {

// The sink lock stays held during `send`, so a concurrent attach or detach waits until this chunk
// has been delivered.
void MockState::push(Bytes data) {
    std::lock_guard lock(sink_mutex_);
    if (sink_) sink_->send(std::move(data));
}

std::vector<Bytes> MockState::sent() const {
    std::lock_guard lock(log_mutex_);
    return sent_log_;
}

std::vector<Bytes> MockState::take_new_sent() {
    std::lock_guard lock(log_mutex_);
    // Returns the entries from the cursor to the end; with five entries and the cursor at 3, the
    // last two come back and the cursor becomes 5.
    std::vector<Bytes> fresh(sent_log_.begin() + static_cast<std::ptrdiff_t>(cursor_), sent_log_.end());
    cursor_ = sent_log_.size();
    return fresh;
}

void MockState::clear_sent() {
    std::lock_guard lock(log_mutex_);
    sent_log_.clear();
    cursor_ = 0;
}

void MockState::set_connected(bool connected) {
    connected_.store(connected);
}

bool MockState::connected() const {
    return connected_.load();
}

void MockState::set_write_error(std::optional<std::string> message) {
    std::lock_guard lock(write_error_mutex_);
    write_error_ = std::move(message);
}

void MockState::attach_sink(ReceiveSink sink) {
    std::optional<ReceiveSink> old;
    {
        std::lock_guard lock(sink_mutex_);
        // The replaced sink moves into `old` and is destroyed only after the lock scope closes,
        // outside sink_mutex_.
        old = std::exchange(sink_, std::move(sink));
    }
    connected_.store(true);
}

void MockState::detach_sink() {
    // The flag is cleared before the sink goes, so `record_write` starts refusing writes first.
    connected_.store(false);
    // Declared before the lock so it is destroyed after the lock is released.
    std::optional<ReceiveSink> old;
    std::lock_guard lock(sink_mutex_);
    old = std::exchange(sink_, std::nullopt);
}

TransportResult MockState::record_write(std::span<const std::uint8_t> data) {
    if (!connected_.load()) return Unexpected(TransportError::not_connected());
    {
        std::lock_guard lock(write_error_mutex_);
        if (write_error_) {
            // The error stays armed; later writes report not_connected until the flag is set
            // again.
            connected_.store(false);
            return Unexpected(TransportError::io(*write_error_));
        }
    }
    std::lock_guard lock(log_mutex_);
    sent_log_.emplace_back(data.begin(), data.end());
    return {};
}

asio::awaitable<TransportResult> MockTransport::connect(ReceiveSink sink) {
    state_->attach_sink(std::move(sink));
    co_return TransportResult{};
}

asio::awaitable<void> MockTransport::disconnect() {
    state_->detach_sink();
    co_return;
}

asio::awaitable<TransportResult> MockTransport::write(std::span<const std::uint8_t> data) {
    co_return state_->record_write(data);
}

}  // namespace quillrace::grbl::transport
