// The in-memory transport for tests and device emulators. A test plays the controller through a
// shared MockState: it pushes bytes to the session, reads what the session wrote and simulates
// link trouble; the session sees it all through the Transport contract.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grbl/transport/transport.hpp"

namespace quillrace::grbl::transport {

// State shared by the test's handle and every session built on it. Each field has its own short
// lock (or is atomic); no lock is held across a suspension or a call into Python.
class MockState {
public:
    // Delivers `data` to the stored sink as one chunk (an empty one too); dropped when no sink
    // is stored or the session's end is gone. Ignores the connected flag.
    void push(Bytes data);

    // Every recorded write, oldest first; the cursor does not move.
    std::vector<Bytes> sent() const;
    // The writes recorded since the previous call (or the last `clear_sent`).
    std::vector<Bytes> take_new_sent();
    // Empties the record and resets the cursor.
    void clear_sent();

    // Sets the link flag the session sees; nothing else changes (the sink stays).
    void set_connected(bool connected);
    bool connected() const;

    // Arms (or with none, disarms) the failure of the following writes.
    void set_write_error(std::optional<std::string> message);

    // The contract operations, for MockTransport.
    void attach_sink(ReceiveSink sink);
    void detach_sink();
    TransportResult record_write(std::span<const std::uint8_t> data);

private:
    mutable std::mutex write_error_mutex_;
    std::optional<std::string> write_error_;

    mutable std::mutex sink_mutex_;
    std::optional<ReceiveSink> sink_;

    mutable std::mutex log_mutex_;
    std::vector<Bytes> sent_log_;
    std::size_t cursor_ = 0;  // at most sent_log_.size()

    std::atomic<bool> connected_{false};
};

// The Transport over a MockState: connect stores the sink, disconnect drops it, write records
// a copy of the bytes or fails as armed. Has no resource name.
class MockTransport final : public Transport {
public:
    explicit MockTransport(std::shared_ptr<MockState> state) : state_(std::move(state)) {}

    asio::awaitable<TransportResult> connect(ReceiveSink sink) override;
    asio::awaitable<void> disconnect() override;
    asio::awaitable<TransportResult> write(std::span<const std::uint8_t> data) override;
    bool is_connected() const override { return state_->connected(); }
    std::optional<std::string> resource_uri() const override { return std::nullopt; }

    const std::shared_ptr<MockState>& state() const { return state_; }

private:
    std::shared_ptr<MockState> state_;
};

}  // namespace quillrace::grbl::transport
