// A controller that answers at once, inside the write that reached it: every line gets "ok"
// (or nothing while `answer` is off), "?" an idle status report, "$I" the build info, and the
// soft reset empties the line being received. For engine tests and the streaming benchmark,
// without Python and without an emulator thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grbl/transport/transport.hpp"

namespace quillrace::testing {

class InstantDevice final : public grbl::transport::Transport {
public:
    explicit InstantDevice(bool record = true) : record_(record) {}

    std::atomic<bool> answer{true};  // false: lines are taken but never acknowledged
    std::atomic<std::size_t> line_count{0};

    // Every line received, in order (when recording), and every soft reset as "<reset>".
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

    // Drops the link as a pulled cable would: the session sees it down from now on.
    void unplug() { connected_.store(false); }
    // The device closes its end: the stream of received bytes ends, while the link still
    // looks connected until a write fails (as a stream transport's does).
    void hang_up() {
        std::lock_guard lock(m_);
        sink_.reset();
    }

    asio::awaitable<grbl::transport::TransportResult> connect(
        grbl::transport::ReceiveSink sink) override {
        std::lock_guard lock(m_);
        sink_ = std::move(sink);
        partial_.clear();
        connected_.store(true);
        co_return grbl::transport::TransportResult{};
    }

    asio::awaitable<void> disconnect() override {
        connected_.store(false);
        std::lock_guard lock(m_);
        sink_.reset();
        co_return;
    }

    asio::awaitable<grbl::transport::TransportResult> write(
        std::span<const std::uint8_t> data) override {
        if (!connected_.load())
            co_return Unexpected(grbl::transport::TransportError::not_connected());
        std::lock_guard lock(m_);
        out_.clear();
        for (std::uint8_t b : data) {
            if (b == '?') {
                out_ += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
            } else if (b == 0x18) {
                partial_.clear();
                if (record_) lines_.push_back("<reset>");
                out_ += "\r\nGrbl 1.1h ['$' for help]\r\n";
            } else if (b == '\n' || b == '\r') {
                line_count.fetch_add(1, std::memory_order_relaxed);
                if (partial_ == "$I") out_ += "[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\n";
                if (record_) lines_.push_back(partial_);
                partial_.clear();
                if (answer.load(std::memory_order_relaxed)) out_ += "ok\r\n";
            } else {
                partial_.push_back(static_cast<char>(b));
            }
        }
        // Sent under the lock so that answers keep the order of the writes.
        if (!out_.empty() && sink_) sink_->send(grbl::transport::Bytes(out_.begin(), out_.end()));
        co_return grbl::transport::TransportResult{};
    }

    // Takes the lines one write each, as the default does, noting how many came together.
    asio::awaitable<grbl::transport::TransportResult> write_lines(
        std::span<const std::uint8_t> lines) override {
        if (record_) {
            std::lock_guard lock(m_);
            batches_.push_back(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')));
        }
        co_return co_await Transport::write_lines(lines);
    }

    // How many lines each write_lines call carried, in order (when recording).
    std::vector<std::size_t> batches() const {
        std::lock_guard lock(m_);
        return batches_;
    }

    bool is_connected() const override { return connected_.load(); }
    std::optional<std::string> resource_uri() const override { return std::nullopt; }

private:
    const bool record_;
    std::atomic<bool> connected_{false};
    mutable std::mutex m_;
    std::optional<grbl::transport::ReceiveSink> sink_;
    std::string partial_;
    std::string out_;
    std::vector<std::string> lines_;
    std::vector<std::size_t> batches_;
};

}  // namespace quillrace::testing
