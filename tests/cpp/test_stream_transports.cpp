// The serial transport against a pseudo-terminal and the telnet transport against a loopback TCP
// listener: the same lifecycle and byte-exactness checks run over both links, then what is
// particular to each (line settings, opening failures, address order, name look-up).
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"
#include "grbl/transport/serial.hpp"
#include "grbl/transport/telnet.hpp"

using namespace quillrace;
using namespace quillrace::grbl::transport;
using namespace std::chrono_literals;
using quillrace::testing::run_async;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Reads exactly `n` bytes from the device side, failing the test after a limit.
template <class Stream>
asio::awaitable<std::string> device_read(Stream& s, std::size_t n) {
    std::string data(n, '\0');
    auto done = co_await async::with_timeout(
        asio::async_read(s, asio::buffer(data), asio::use_awaitable), 5s);
    EXPECT_TRUE(done.has_value()) << "device received too little";
    co_return data;
}

// Collects chunks from the session's end of the receive channel until `n` bytes arrived.
asio::awaitable<std::string> receive(ReceiveStream& stream, std::size_t n) {
    std::string got;
    while (got.size() < n) {
        auto chunk = co_await async::with_timeout(stream.recv(), 5s);
        if (!chunk || !*chunk) {
            ADD_FAILURE() << "receive stream " << (chunk ? "ended" : "stalled") << " after "
                          << got.size() << " of " << n << " bytes";
            break;
        }
        EXPECT_FALSE((*chunk)->empty()) << "readers never send empty chunks";
        got.append((*chunk)->begin(), (*chunk)->end());
    }
    co_return got;
}

// True once the session's end sees the end of the stream (every sink released).
asio::awaitable<bool> stream_ends(ReceiveStream& stream) {
    for (;;) {
        auto item = co_await async::with_timeout(stream.recv(), 5s);
        if (!item) co_return false;  // still open
        if (!*item) co_return true;
    }
}

// The device end of a pseudo-terminal: the serial transport opens the slave by its path.
struct PtyLink {
    int master = -1;
    std::string path;

    PtyLink() {
        int slave = -1;
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = name;
        ::close(slave);  // the transport's open is then the only one: its settings and closing show
    }
    ~PtyLink() { hang_up(); }

    std::shared_ptr<Transport> make(asio::any_io_executor ex, asio::any_io_executor) const {
        return make_serial_transport(ex, path, 115200);
    }
    std::string uri() const { return "serial://" + path; }

    using Device = asio::posix::stream_descriptor;
    asio::awaitable<std::unique_ptr<Device>> device(asio::any_io_executor ex) {
        co_return std::make_unique<Device>(ex, ::dup(master));
    }
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    static bool closed_by_host(const std::error_code& ec) {
        return ec == asio::error::eof || ec.value() == EIO;  // no slave open any more
    }
};

// A loopback listener playing a network bridge: the telnet transport connects to it.
struct TcpLink {
    asio::io_context listener_io;  // only holds the listening socket
    asio::ip::tcp::acceptor acceptor = listen();
    std::uint16_t port = acceptor.local_endpoint().port();

    // A small receive window (inherited by accepted sockets), so that a device that does not
    // read soon makes the host's writes wait, as a slow controller does.
    asio::ip::tcp::acceptor listen() {
        asio::ip::tcp::acceptor a(listener_io);
        a.open(asio::ip::tcp::v4());
        a.set_option(asio::socket_base::receive_buffer_size(4096));
        a.bind({asio::ip::make_address("127.0.0.1"), 0});
        a.listen();
        return a;
    }

    std::shared_ptr<Transport> make(asio::any_io_executor ex, asio::any_io_executor blocking) const {
        return make_telnet_transport(ex, blocking, "127.0.0.1", port);
    }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port); }

    using Device = asio::ip::tcp::socket;
    asio::awaitable<std::unique_ptr<Device>> device(asio::any_io_executor ex) {
        auto s = std::make_unique<Device>(ex);
        acceptor.accept(*s);  // the transport's connect has completed: the client is queued
        co_return s;
    }
    static bool closed_by_host(const std::error_code& ec) {
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
};

template <class Link>
class StreamTransportTest : public ::testing::Test {
protected:
    Link link;
    asio::thread_pool blocking{1};
};

using Links = ::testing::Types<PtyLink, TcpLink>;
TYPED_TEST_SUITE(StreamTransportTest, Links);

TYPED_TEST(StreamTransportTest, BytesPassUnchangedBothWays) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        EXPECT_EQ(t->resource_uri(), this->link.uri());
        auto [sink, stream] = make_receive_channel();
        auto r = co_await t->connect(std::move(sink));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        EXPECT_TRUE(t->is_connected());
        auto device = co_await this->link.device(ex);

        // CR, LF, NUL, 0xFF (telnet's IAC, GRBL's realtime range) and all the rest, untouched.
        std::string all;
        for (int i = 0; i < 256; ++i) all.push_back(char(i));
        std::string to_device = "G0 X1\r\n\xff\xff\x18?" + all;
        EXPECT_TRUE(co_await t->write(bytes(to_device)));
        EXPECT_EQ(co_await device_read(*device, to_device.size()), to_device);

        std::string from_device = "ok\r\n<Idle|MPos:0.000>\n\xff\xfe\r" + all;
        co_await asio::async_write(*device, asio::buffer(from_device), asio::use_awaitable);
        EXPECT_EQ(co_await receive(stream, from_device.size()), from_device);
        co_await t->disconnect();
    });
}

TYPED_TEST(StreamTransportTest, LinesWrittenTogetherArriveWholeAndInOrder) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        auto [sink, stream] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink)));
        auto device = co_await this->link.device(ex);

        const std::string text = "G0 X1\n\nG1 Y-2.5 F100\n";
        const Bytes lines = bytes(text);
        EXPECT_TRUE(co_await t->write_lines(lines));
        EXPECT_EQ(co_await device_read(*device, lines.size()), text);
        co_await t->disconnect();
        auto gone = co_await t->write_lines(lines);
        EXPECT_EQ(gone ? std::string("written") : gone.error().display(), "not connected");
    });
}

TYPED_TEST(StreamTransportTest, ConcurrentWritesNeverInterleave) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        auto [sink, stream] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink)));
        auto device = co_await this->link.device(ex);

        // Blocks larger than the link's buffers (a loopback socket takes megabytes): each write
        // is finished in many pieces while the others wait, because the device does not read
        // until all are under way.
        constexpr std::size_t kBlock = 1024 * 1024;
        const std::string letters = "abcdefgh";
        std::vector<async::Task> writers;
        for (char c : letters) {
            writers.push_back(async::Task::spawn(ex, [](std::shared_ptr<Transport> t, char c) -> asio::awaitable<void> {
                Bytes block(kBlock, std::uint8_t(c));
                auto r = co_await t->write(block);
                EXPECT_TRUE(r);
            }(t, c)));
        }
        co_await async::sleep(50ms);
        std::string got = co_await device_read(*device, kBlock * letters.size());
        for (auto& w : writers) EXPECT_TRUE(co_await w.join_for(5s));

        std::string seen;
        for (std::size_t at = 0; at < got.size(); at += kBlock) {
            std::string block = got.substr(at, kBlock);
            EXPECT_EQ(std::count(block.begin(), block.end(), block[0]), std::ptrdiff_t(kBlock))
                << "bytes of two writes interleaved in block " << at / kBlock;
            seen.push_back(block[0]);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, letters);
        co_await t->disconnect();
    });
}

TYPED_TEST(StreamTransportTest, DisconnectStopsTheReaderAndReleasesTheLink) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        auto never = co_await t->write(bytes("?"));
        EXPECT_EQ(never.error().display(), "not connected");
        co_await t->disconnect();  // never connected: fine
        EXPECT_FALSE(t->is_connected());

        auto [sink, stream] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink)));
        auto device = co_await this->link.device(ex);
        auto reader = dynamic_cast<StreamTransport<typename TypeParam::Device>&>(*t).reader_task();
        EXPECT_TRUE(reader.valid());
        EXPECT_FALSE(reader.finished());

        co_await t->disconnect();
        EXPECT_FALSE(t->is_connected());
        EXPECT_TRUE(co_await reader.join_for(5s)) << "reader still running after disconnect";
        EXPECT_EQ(reader.state(), async::Task::State::Aborted);
        EXPECT_TRUE(co_await stream_ends(stream));
        auto after = co_await t->write(bytes("?"));
        EXPECT_EQ(after.error(), TransportError::not_connected());

        // The device sees its host go away: no descriptor of the link is left open.
        char c;
        std::error_code ec;
        co_await device->async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_TRUE(TypeParam::closed_by_host(ec)) << ec.message();

        // The same transport connects again with a fresh sink.
        auto [sink2, stream2] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink2)));
        auto device2 = co_await this->link.device(ex);
        co_await asio::async_write(*device2, asio::buffer(std::string("ok\r\n")), asio::use_awaitable);
        EXPECT_EQ(co_await receive(stream2, 4), "ok\r\n");
        co_await t->disconnect();
    });
}

TYPED_TEST(StreamTransportTest, ConnectingAgainReplacesTheLink) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        auto [sink1, stream1] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink1)));
        auto device1 = co_await this->link.device(ex);
        auto [sink2, stream2] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink2)));
        auto device2 = co_await this->link.device(ex);

        // The first link's reader is gone, so everything reaches the second sink.
        EXPECT_TRUE(co_await stream_ends(stream1));
        co_await asio::async_write(*device2, asio::buffer(std::string("ok\r\n")), asio::use_awaitable);
        EXPECT_EQ(co_await receive(stream2, 4), "ok\r\n");
        co_await t->disconnect();
    });
}

// Connects that overlap (each closes the old link, then attaches its own) leave no reader of
// a replaced link running: after the disconnect both receive streams end.
TYPED_TEST(StreamTransportTest, OverlappingConnectsLeaveNoReaderBehind) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        auto [sink1, stream1] = make_receive_channel();
        auto [sink2, stream2] = make_receive_channel();
        auto open = [](std::shared_ptr<Transport> t, ReceiveSink sink) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await t->connect(std::move(sink)));
        };
        auto a = async::Task::spawn(ex, open(t, std::move(sink1)));
        auto b = async::Task::spawn(ex, open(t, std::move(sink2)));
        co_await a.join();
        co_await b.join();
        co_await t->disconnect();
        EXPECT_TRUE(co_await stream_ends(stream1));
        EXPECT_TRUE(co_await stream_ends(stream2));
    });
}

TYPED_TEST(StreamTransportTest, DeviceHangUpEndsTheStreamAndTheNextWritesFail) {
    run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto t = this->link.make(ex, this->blocking.get_executor());
        auto [sink, stream] = make_receive_channel();
        EXPECT_TRUE(co_await t->connect(std::move(sink)));
        auto device = co_await this->link.device(ex);

        device.reset();
        if constexpr (std::is_same_v<TypeParam, PtyLink>) this->link.hang_up();
        EXPECT_TRUE(co_await stream_ends(stream));
        EXPECT_TRUE(t->is_connected()) << "the reader leaves the flag to the writers";

        // A closed TCP peer may take one more write before the reset comes back.
        TransportResult r;
        for (int i = 0; i < 50 && r; ++i) {
            r = co_await t->write(bytes("?"));
            if (r) co_await async::sleep(10ms);
        }
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind, TransportError::Kind::Io);
        }
        EXPECT_FALSE(t->is_connected());
        co_await t->disconnect();
    });
}

TEST(SerialTransport, OpensRawEightNOneWithoutFlowControl) {
    PtyLink link;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A classic rate, and one only the arbitrary-rate interface offers.
        for (std::uint32_t baud : {57600u, 250000u}) {
            auto t = make_serial_transport(ex, link.path, baud);
            auto [sink, stream] = make_receive_channel();
            auto r = co_await t->connect(std::move(sink));
            EXPECT_TRUE(r) << baud << ": " << (r ? "" : r.error().display());
            int fd = ::open(link.path.c_str(), O_RDWR | O_NOCTTY);
            termios tio{};
            EXPECT_EQ(::tcgetattr(fd, &tio), 0);
            ::close(fd);
            if (baud == 57600) {
                EXPECT_EQ(cfgetospeed(&tio), B57600);
            } else {
                EXPECT_EQ(tio.c_cflag & CBAUD, tcflag_t(0010000));  // BOTHER: a rate by number
            }
            EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
            EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
            EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
            EXPECT_EQ(tio.c_oflag & OPOST, 0u);
            EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
            co_await t->disconnect();
        }
    });
}

TEST(SerialTransport, OpeningFailuresCarryTheSystemText) {
    PtyLink link;
    struct Case {
        std::string port;
        std::uint32_t baud;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/dev/does-not-exist-quillrace", 115200, os_text(ENOENT)},
        {"/dev/null", 115200, os_text(ENOTTY)},  // not a serial device
        {link.path, 0, os_text(EINVAL)},         // rate 0 means "hang up", not a speed
    };
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SerialTransport t(ex, c.port, c.baud);
            auto [sink, stream] = make_receive_channel();
            auto r = co_await t.connect(std::move(sink));
            EXPECT_FALSE(r) << c.port;
            if (!r) {
                EXPECT_EQ(r.error().display(), "connection error: " + c.error) << c.port;
            }
            EXPECT_FALSE(t.is_connected());
            EXPECT_TRUE(co_await stream_ends(stream)) << "the sink is released";
        }
    });
}

TEST(TelnetTransport, ConnectFailuresAndAddressOrder) {
    // A port that refuses: bind one, note it, close it.
    std::uint16_t refused;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        refused = a.local_endpoint().port();
    }
    TcpLink listening;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    asio::thread_pool blocking(1);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto fixed = [](std::vector<asio::ip::tcp::endpoint> eps) {
            return [eps](const std::string&, std::uint16_t) { return Resolution{eps, {}}; };
        };
        struct Case {
            const char* what;
            Resolver resolver;
            std::optional<std::string> error;  // none: connects
        };
        std::vector<Case> cases = {
            {"refused", resolve_host, "connection error: " + os_text(ECONNREFUSED)},
            {"no address", fixed({}), "connection error: could not resolve to any address"},
            {"look-up failure",
             [](const std::string&, std::uint16_t) { return Resolution{{}, "Temporary failure in name resolution"}; },
             "connection error: Temporary failure in name resolution"},
            {"every address refuses", fixed({{loopback, refused}, {loopback, refused}}),
             "connection error: " + os_text(ECONNREFUSED)},
            {"first refuses, second listens", fixed({{loopback, refused}, {loopback, listening.port}}),
             std::nullopt},
        };
        for (auto& c : cases) {
            TelnetTransport t(ex, blocking.get_executor(), "127.0.0.1", refused, c.resolver);
            auto [sink, stream] = make_receive_channel();
            auto r = co_await t.connect(std::move(sink));
            EXPECT_EQ(t.is_connected(), !c.error) << c.what;
            if (c.error) {
                EXPECT_FALSE(r) << c.what;
                if (!r) {
                    EXPECT_EQ(r.error().display(), *c.error) << c.what;
                }
                EXPECT_TRUE(co_await stream_ends(stream)) << c.what;
            } else {
                EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().display());
            }
            co_await t.disconnect();
        }
    });
}

TEST(TelnetTransport, ConnectsThroughTheSystemResolver) {
    TcpLink listening;
    asio::thread_pool blocking(1);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // "localhost" may list ::1 first; the listener is IPv4 only, so that also shows the
        // fall-through to the next address with the system's resolver.
        TelnetTransport t(ex, blocking.get_executor(), "localhost", listening.port);
        EXPECT_EQ(t.resource_uri(), "tcp://localhost:" + std::to_string(listening.port));
        auto [sink, stream] = make_receive_channel();
        auto r = co_await t.connect(std::move(sink));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        co_await t.disconnect();
    });
}

TEST(StreamTransports, ResourceNames) {
    asio::io_context io;
    EXPECT_EQ(make_serial_transport(io.get_executor(), "COM3", 115200)->resource_uri(), "serial://COM3");
    EXPECT_EQ(make_telnet_transport(io.get_executor(), io.get_executor(), "10.0.0.5", 23)->resource_uri(),
              "tcp://10.0.0.5:23");
    EXPECT_EQ(make_telnet_transport(io.get_executor(), io.get_executor(), "fe80::1", 2323)->resource_uri(),
              "tcp://fe80::1:2323");
}

}  // namespace
