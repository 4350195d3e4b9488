// Telnet transport: name resolution on the blocking pool, connecting address by address.
#include "grbl/transport/telnet.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "async/completion.hpp"

namespace quillrace::grbl::transport {

namespace {

using Socket = asio::ip::tcp::socket;

// Hand-over of a look-up result from the blocking pool to the waiting task. The task may be
// aborted meanwhile; the pool then fills a state nobody reads.
struct LookUp {
    // Guards result, which the pool thread writes and the waiting task reads only after done has
    // completed.
    std::mutex m;
    Resolution result;
    async::Completion done;
};

}  // namespace

// Returns an empty resolution for a name without addresses, a failure text for any other resolver
// error, and otherwise the IPv4 and IPv6 addresses in the order getaddrinfo lists them; other
// address families are skipped.
Resolution resolve_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is the port number as digits, so AI_NUMERICSERV lets getaddrinfo skip any
    // service-name look-up; port 23 becomes the service "23".
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    Resolution out;
    if (rc == EAI_NONAME || rc == EAI_NODATA) return out;  // the name has no address
    if (rc == EAI_SYSTEM) {
        // EAI_SYSTEM means the cause is in errno, so the text comes from the system category
        // rather than from gai_strerror.
        out.failure = std::error_code(errno, std::system_category()).message();
        return out;
    }
    if (rc != 0) {
        out.failure = ::gai_strerror(rc);
        return out;
    }
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint ep;
        // The endpoint's size is set to the native address length before the raw sockaddr is
        // copied in, so IPv4 and IPv6 addresses each keep their own layout.
        ep.resize(ai->ai_addrlen);
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        out.endpoints.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

TelnetTransport::TelnetTransport(asio::any_io_executor ex, asio::any_io_executor blocking,
                                 std::string host, std::uint16_t tcp_port, Resolver resolver)
    : StreamTransport(std::move(ex), {log::kTelnetTarget, "Telnet"}),
      blocking_(std::move(blocking)),
      host_(std::move(host)),
      tcp_port_(tcp_port),
      resolver_(std::move(resolver)) {}

asio::awaitable<Resolution> TelnetTransport::resolve() {
    auto look_up = std::make_shared<LookUp>();
    // The lambda copies the resolver, host and port and shares look_up, so the pool can finish
    // after this coroutine was abandoned without touching freed state.
    asio::post(blocking_, [look_up, resolver = resolver_, host = host_, port = tcp_port_] {
        Resolution r = resolver(host, port);
        {
            std::lock_guard lock(look_up->m);
            look_up->result = std::move(r);
        }
        look_up->done.complete();
    });
    // Waiting here (not in the pool) keeps the caller abortable while a slow look-up runs.
    co_await look_up->done.wait();
    std::lock_guard lock(look_up->m);
    co_return std::move(look_up->result);
}

asio::awaitable<TransportResult> TelnetTransport::connect(ReceiveSink sink) {
    // Any open link is dropped before resolving, so a failed connect leaves the transport not
    // connected.
    co_await disconnect();
    Resolution resolved = co_await resolve();
    if (resolved.failure) co_return Unexpected{TransportError::io(std::move(*resolved.failure))};
    if (resolved.endpoints.empty())
        co_return Unexpected{TransportError::io("could not resolve to any address")};

    std::error_code last;
    for (const auto& endpoint : resolved.endpoints) {
        auto socket = std::make_shared<Socket>(executor());
        std::error_code ec;
        co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation of the connecting task is rethrown instead of recorded, so an aborted
        // connect stops at once rather than trying the next address.
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        if (!ec) {
            co_await attach(std::move(socket), std::move(sink));
            co_return TransportResult{};
        }
        // Only the last failure survives: with addresses A and B both refused, the error returned
        // is B's.
        last = ec;
    }
    co_return Unexpected{TransportError::io(last.message())};
}

std::optional<std::string> TelnetTransport::resource_uri() const {
    return fmt::format("tcp://{}:{}", host_, tcp_port_);
}

std::shared_ptr<Transport> make_telnet_transport(asio::any_io_executor ex,
                                                 asio::any_io_executor blocking, std::string host,
                                                 std::uint16_t tcp_port) {
    return std::make_shared<TelnetTransport>(std::move(ex), std::move(blocking), std::move(host),
                                             tcp_port);
}

}  // namespace quillrace::grbl::transport
