// The serial transport: the byte link to a controller on a local serial port (a USB-serial
// adapter or a native port), opened raw at 8N1 without flow control, DTR and RTS left as the
// driver sets them. Bytes pass unchanged both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "grbl/transport/stream_link.hpp"

namespace quillrace::grbl::transport {

class SerialTransport final : public StreamTransport<asio::posix::stream_descriptor> {
public:
    // `ex` runs the reader task and the port's I/O.
    SerialTransport(asio::any_io_executor ex, std::string port_name, std::uint32_t baud_rate);

    // Opens the port; Io with the operating system's text when that fails. An open link is
    // closed first.
    asio::awaitable<TransportResult> connect(ReceiveSink sink) override;
    // "serial://{port_name}".
    std::optional<std::string> resource_uri() const override;

    const std::string& port_name() const { return port_name_; }
    std::uint32_t baud_rate() const { return baud_rate_; }

private:
    // Waits until the driver's output queue is empty (an asynchronous drain: the worker thread
    // is never blocked). Gives up quietly when the queue stops shrinking or cannot be read.
    asio::awaitable<void> flush(asio::posix::stream_descriptor& port) override;

    std::string port_name_;
    std::uint32_t baud_rate_;
};

// The transport a session configured with a port name and baud rate uses.
std::shared_ptr<Transport> make_serial_transport(asio::any_io_executor ex, std::string port_name,
                                                 std::uint32_t baud_rate);

}  // namespace quillrace::grbl::transport
