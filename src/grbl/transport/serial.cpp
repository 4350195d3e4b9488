// Serial transport: opening the port with its line settings, and the output drain.
#include "grbl/transport/serial.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include <asio/serial_port.hpp>
#include <fmt/format.h>

#include "async/time.hpp"
#include "grbl/transport/serial_speed.hpp"

namespace quillrace::grbl::transport {

namespace {

using Port = asio::posix::stream_descriptor;

// How long the output queue may stay the same size before the drain gives up on it.
constexpr auto kDrainStall = std::chrono::seconds(1);

// Opens `path` raw, 8N1, no flow control, at `baud`. Asio's serial port does the raw set-up and
// maps the classic rates (others go through the arbitrary-rate interface); the link then continues on a duplicate of its descriptor as a stream
// descriptor switched to non-blocking mode up front, so the reader and the writers never race
// on the descriptor's first-use set-up.
Expected<std::shared_ptr<Port>, std::string> open_port(const asio::any_io_executor& ex,
                                                       const std::string& path, std::uint32_t baud) {
    using Base = asio::serial_port_base;
    // Rate 0 is not a speed but the request to hang up (drop DTR): refuse it.
    if (baud == 0) return Unexpected{std::make_error_code(std::errc::invalid_argument).message()};
    asio::serial_port port(ex);
    std::error_code ec;
    port.open(path, ec);
    if (!ec) {
        port.set_option(Base::baud_rate(baud), ec);
        if (ec == asio::error::invalid_argument) ec = set_custom_speed(port.native_handle(), baud);
    }
    if (!ec) port.set_option(Base::character_size(8), ec);
    if (!ec) port.set_option(Base::parity(Base::parity::none), ec);
    if (!ec) port.set_option(Base::stop_bits(Base::stop_bits::one), ec);
    if (!ec) port.set_option(Base::flow_control(Base::flow_control::none), ec);
    if (ec) return Unexpected{ec.message()};

    int fd = ::fcntl(port.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Unexpected{std::error_code(errno, std::system_category()).message()};
    auto stream = std::make_shared<Port>(ex);
    stream->assign(fd, ec);
    if (ec) {
        ::close(fd);
        return Unexpected{ec.message()};
    }
    stream->non_blocking(true, ec);
    if (ec) return Unexpected{ec.message()};
    return stream;  // `port` closes its descriptor here; the duplicate keeps the device open
}

// The time `bytes` take on the wire at `baud` (10 bits a byte at 8N1), kept between a fraction
// of a millisecond and a few tens of them so the drain neither spins nor oversleeps.
async::Duration transmit_time(int bytes, std::uint32_t baud) {
    using namespace std::chrono;
    auto us = baud ? microseconds(std::int64_t(bytes) * 10'000'000 / baud) : milliseconds(1);
    return std::clamp<async::Duration>(us, microseconds(200), milliseconds(20));
}

}  // namespace

SerialTransport::SerialTransport(asio::any_io_executor ex, std::string port_name,
                                 std::uint32_t baud_rate)
    : StreamTransport(std::move(ex), {log::kSerialTarget, "Serial"}),
      port_name_(std::move(port_name)),
      baud_rate_(baud_rate) {}

asio::awaitable<TransportResult> SerialTransport::connect(ReceiveSink sink) {
    co_await disconnect();
    auto port = open_port(executor(), port_name_, baud_rate_);
    if (!port) co_return Unexpected{TransportError::io(std::move(port).error())};
    co_await attach(std::move(*port), std::move(sink));
    co_return TransportResult{};
}

std::optional<std::string> SerialTransport::resource_uri() const {
    return fmt::format("serial://{}", port_name_);
}

asio::awaitable<void> SerialTransport::flush(Port& port) {
    const int fd = port.native_handle();
    int smallest = INT_MAX;
    auto moved_at = async::Clock::now();
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) co_return;
        auto now = async::Clock::now();
        if (queued < smallest) {
            smallest = queued;
            moved_at = now;
        } else if (now - moved_at > kDrainStall) {
            co_return;
        }
        co_await async::sleep(transmit_time(queued, baud_rate_));
    }
}

std::shared_ptr<Transport> make_serial_transport(asio::any_io_executor ex, std::string port_name,
                                                 std::uint32_t baud_rate) {
    return std::make_shared<SerialTransport>(std::move(ex), std::move(port_name), baud_rate);
}

}  // namespace quillrace::grbl::transport
