// The telnet transport: the byte link to a controller that serves its GRBL stream on a TCP port
// (a network bridge or firmware with a built-in server). Despite the name it speaks no telnet:
// no option negotiation, no escaping; 0xFF and every other byte pass unchanged both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "grbl/transport/stream_link.hpp"

namespace quillrace::grbl::transport {

// The outcome of a host-name look-up: the addresses in the order to try them, or the
// resolver's failure text. No addresses and no failure means the name has no address.
struct Resolution {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::optional<std::string> failure;
};

// A blocking look-up of `host` for TCP port `port`. Runs on the blocking pool.
using Resolver = std::function<Resolution(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo). A name without addresses yields an empty resolution.
Resolution resolve_host(const std::string& host, std::uint16_t port);

class TelnetTransport final : public StreamTransport<asio::ip::tcp::socket> {
public:
    // `ex` runs the reader task and the socket's I/O; `blocking` runs the name look-up.
    TelnetTransport(asio::any_io_executor ex, asio::any_io_executor blocking, std::string host,
                    std::uint16_t tcp_port, Resolver resolver = resolve_host);

    // Resolves the host, then tries its addresses in order; the first that connects wins.
    // Io with the last attempt's error when none does, or "could not resolve to any address".
    // An open link is closed first.
    asio::awaitable<TransportResult> connect(ReceiveSink sink) override;
    // "tcp://{host}:{port}" (an IPv6 literal as given, without brackets).
    std::optional<std::string> resource_uri() const override;

    const std::string& host() const { return host_; }
    std::uint16_t tcp_port() const { return tcp_port_; }

private:
    // Bytes handed to the socket are the network's to deliver: nothing to wait for.
    asio::awaitable<void> flush(asio::ip::tcp::socket&) override { co_return; }
    asio::awaitable<Resolution> resolve();

    asio::any_io_executor blocking_;
    std::string host_;
    std::uint16_t tcp_port_;
    Resolver resolver_;
};

// The transport a session configured with a host uses. `blocking` is the runtime's pool for
// blocking calls.
std::shared_ptr<Transport> make_telnet_transport(asio::any_io_executor ex,
                                                 asio::any_io_executor blocking, std::string host,
                                                 std::uint16_t tcp_port);

}  // namespace quillrace::grbl::transport
