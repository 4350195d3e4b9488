// What the serial and telnet transports share: a byte stream behind an asynchronous link lock, a
// reader task that forwards every received chunk to the session's sink, write-all under the link
// lock, and the close sequence. A concrete transport opens its stream, hands it to `attach`, and
// says how to flush it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "grbl/transport/transport.hpp"
#include "log/log.hpp"

namespace quillrace::grbl::transport {

// Bytes asked for per read; each read that returns data becomes one chunk.
inline constexpr std::size_t kReadChunkSize = 1024;

// How a stream transport names itself in its log lines.
struct StreamLabels {
    std::string_view target;  // log target
    std::string_view kind;    // "Serial" / "Telnet", as in "Serial read error: {}"
};

template <class Stream>
class StreamTransport : public Transport {
public:
    StreamTransport(asio::any_io_executor ex, StreamLabels labels)
        : ex_(std::move(ex)), labels_(labels) {}

    // The reader holds its own handle to the stream and the sink; stop it so that a discarded
    // transport never leaves a link open behind it.
    ~StreamTransport() override {
        std::lock_guard lock(reader_mutex_);
        if (reader_) reader_->abort();
    }

    asio::awaitable<void> disconnect() override {
        connected_.store(false);
        abort_reader();
        // Waits for a write in progress: the stream is never released under a writer.
        auto guard = co_await link_mutex_.lock();
        link_.reset();
    }

    asio::awaitable<TransportResult> write(std::span<const std::uint8_t> data) override {
        return write_all(data, true);
    }

    // One write of all the lines (one system call while the stream takes them all), and no
    // flush: nothing waits for the bytes to leave.
    asio::awaitable<TransportResult> write_lines(std::span<const std::uint8_t> lines) override {
        return write_all(lines, false);
    }

    bool is_connected() const override { return connected_.load(); }

    // The reader task of the current link, for tests that check it ends (empty when none).
    async::Task reader_task() const {
        std::lock_guard lock(reader_mutex_);
        return reader_.value_or(async::Task{});
    }

protected:
    const asio::any_io_executor& executor() const { return ex_; }

    // Waits until the bytes already written have left, as far as the stream can tell. Failures
    // are not reported: the bytes were handed over.
    virtual asio::awaitable<void> flush(Stream& stream) = 0;

    // Takes a freshly opened stream: stores it as the link, starts its reader with `sink`
    // and marks the transport connected. The reader of a link it replaces is stopped, so it
    // neither keeps the old stream open nor feeds the old sink.
    asio::awaitable<void> attach(std::shared_ptr<Stream> stream, ReceiveSink sink) {
        {
            auto guard = co_await link_mutex_.lock();
            link_ = stream;
        }
        async::Task task = async::Task::spawn(ex_, read_loop(std::move(stream), std::move(sink), labels_));
        std::optional<async::Task> old;
        {
            std::lock_guard lock(reader_mutex_);
            old = std::exchange(reader_, std::move(task));
        }
        if (old) old->abort();
        connected_.store(true);
    }

private:
    // Write-all under the link lock, then (`drain`) the flush.
    asio::awaitable<TransportResult> write_all(std::span<const std::uint8_t> data, bool drain) {
        auto guard = co_await link_mutex_.lock();
        if (!link_) co_return Unexpected{TransportError::not_connected()};
        std::shared_ptr<Stream> stream = link_;
        std::size_t done = 0;
        while (done < data.size()) {
            std::error_code ec;
            std::size_t n = co_await stream->async_write_some(
                asio::buffer(data.data() + done, data.size() - done),
                asio::redirect_error(asio::use_awaitable, ec));
            // An abort stops the writer like any other wait; it says nothing about the link.
            if (ec == asio::error::operation_aborted) throw std::system_error(ec);
            if (ec || n == 0) {
                connected_.store(false);
                co_return Unexpected{TransportError::io(
                    ec ? ec.message() : std::string("failed to write whole buffer"))};
            }
            done += n;
        }
        if (drain) co_await flush(*stream);
        co_return TransportResult{};
    }

    void abort_reader() {
        std::optional<async::Task> task;
        {
            std::lock_guard lock(reader_mutex_);
            task.swap(reader_);
        }
        if (task) task->abort();
    }

    // Forwards every chunk read into the sink until the stream ends, fails, or nobody listens.
    // Ending releases the sink (the session then sees the end of its stream) and this task's
    // handle to the stream; the connected flag is left alone.
    static asio::awaitable<void> read_loop(std::shared_ptr<Stream> stream, ReceiveSink sink,
                                           StreamLabels labels) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadChunkSize]);
        for (;;) {
            std::error_code ec;
            std::size_t n = co_await stream->async_read_some(
                asio::buffer(buffer.get(), kReadChunkSize),
                asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) throw std::system_error(ec);
            if (ec == asio::error::eof) co_return;
            if (ec) {
                QR_LOG(log::Level::Debug, labels.target, "{} read error: {}", labels.kind,
                       ec.message());
                co_return;
            }
            if (n == 0) co_return;
            if (!sink.send(Bytes(buffer.get(), buffer.get() + n))) co_return;
        }
    }

    asio::any_io_executor ex_;
    StreamLabels labels_;
    std::atomic<bool> connected_{false};
    async::AsyncMutex link_mutex_;
    std::shared_ptr<Stream> link_;  // guarded by link_mutex_
    // Never held across a suspension, so a plain lock suffices.
    mutable std::mutex reader_mutex_;
    std::optional<async::Task> reader_;
};

}  // namespace quillrace::grbl::transport
