// The byte-link contract every transport (serial, telnet, in-memory mock) implements, its error
// value, and the receive sink through which a transport hands received bytes to the session.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "async/channel.hpp"
#include "grbl/result.hpp"

namespace quillrace::grbl::transport {

// One chunk of bytes as received from the device (one read; the mock may forward empty ones).
using Bytes = std::vector<std::uint8_t>;

// The sending end of the unbounded channel of received chunks. The session keeps the receiving
// end; the stream ends for it once every sink is released. Sending after the session dropped
// its end silently drops the chunk.
using ReceiveSink = async::Sender<Bytes>;
using ReceiveStream = async::Receiver<Bytes>;

// A new receive channel: the sink for the transport, the stream for the session's reader.
inline std::pair<ReceiveSink, ReceiveStream> make_receive_channel() {
    return async::make_channel<Bytes>();
}

// Why `connect` or `write` failed.
struct TransportError {
    enum class Kind { NotConnected, Io };

    Kind kind = Kind::NotConnected;
    std::string message;  // the operating system's or network's text; empty for NotConnected

    static TransportError not_connected() { return {Kind::NotConnected, {}}; }
    static TransportError io(std::string m) { return {Kind::Io, std::move(m)}; }

    // "not connected" or "connection error: {message}".
    std::string display() const {
        if (kind == Kind::NotConnected) return "not connected";
        return fmt::format("connection error: {}", message);
    }

    friend bool operator==(const TransportError&, const TransportError&) = default;
};

using TransportResult = Expected<void, TransportError>;

// A byte link to one controller. Held by the session through a shared pointer for its whole
// life and used by several of its tasks at once: implementations guard their own state.
class Transport {
public:
    virtual ~Transport() = default;

    // Opens the link. On success every received chunk is sent into `sink`, in arrival order,
    // one item per read. On failure returns Io with the failure text and releases `sink`.
    // Connecting an already connected transport replaces its link (or sink).
    virtual asio::awaitable<TransportResult> connect(ReceiveSink sink) = 0;

    // Marks the transport not connected, then stops reception and releases the link and the
    // sink. Never fails; fine on a transport that is not connected.
    virtual asio::awaitable<void> disconnect() = 0;

    // Sends all of `data` as one operation; concurrent writes never interleave. NotConnected
    // when there is no open link; Io on a failed write, which also marks the link down.
    // `data` must stay alive until the call completes.
    virtual asio::awaitable<TransportResult> write(std::span<const std::uint8_t> data) = 0;

    // Writes `lines` (whole lines back to back, each ending with its line feed) in order, each
    // as `write` would, but may hand them to the link together and return once the link has
    // taken them, without waiting for them to leave it: for lines paced by the controller's
    // acknowledgements (a job's), where nothing waits for their transmission. Stops at the
    // first failure. By default, one `write` per line. `lines` must stay alive until the call
    // completes.
    virtual asio::awaitable<TransportResult> write_lines(std::span<const std::uint8_t> lines) {
        while (!lines.empty()) {
            const auto lf = std::find(lines.begin(), lines.end(), std::uint8_t{'\n'});
            const std::size_t n =
                lf == lines.end() ? lines.size() : static_cast<std::size_t>(lf - lines.begin()) + 1;
            if (auto written = co_await write(lines.first(n)); !written) co_return written;
            lines = lines.subspan(n);
        }
        co_return TransportResult{};
    }

    // The connected flag (an atomic read; never blocks).
    virtual bool is_connected() const = 0;

    // The link's name ("serial://COM3", "tcp://10.0.0.5:23"), or none.
    virtual std::optional<std::string> resource_uri() const = 0;
};

}  // namespace quillrace::grbl::transport
