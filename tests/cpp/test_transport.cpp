// The transport contract's error value, and the in-memory transport against that contract.
#include <gtest/gtest.h>

#include "async_harness.hpp"
#include "grbl/transport/mock.hpp"
#include "grbl/transport/transport.hpp"

using namespace quillrace::grbl::transport;
using quillrace::testing::run_async;

namespace {

// Copies the characters of the view byte for byte, so an empty view gives an empty Bytes.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(TransportError, DisplayTexts) {
    EXPECT_EQ(TransportError::not_connected().display(), "not connected");
    EXPECT_EQ(TransportError::io("Broken pipe").display(), "connection error: Broken pipe");
}

// Covers both failures a write can meet: not_connected before any connect or after a drop, and the
// armed I/O error while connected.
TEST(MockTransport, LinkStateAndWriteFailures) {
    run_async([](auto) -> asio::awaitable<void> {
        auto state = std::make_shared<MockState>();
        MockTransport t(state);
        EXPECT_EQ(t.resource_uri(), std::nullopt);
        Bytes line = b("G0 X1\n");

        auto r = co_await t.write(line);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "not connected");
        co_await t.disconnect();  // never connected: fine
        EXPECT_FALSE(t.is_connected());

        // Connect succeeds even with an error armed; the first write meets it and drops the link.
        state->set_write_error("cable unplugged");
        auto [sink, stream] = make_receive_channel();
        EXPECT_TRUE(co_await t.connect(std::move(sink)));
        EXPECT_TRUE(t.is_connected());
        r = co_await t.write(line);
        EXPECT_EQ(r.error(), TransportError::io("cable unplugged"));
        EXPECT_FALSE(t.is_connected());
        r = co_await t.write(line);
        EXPECT_EQ(r.error(), TransportError::not_connected());
        // The flag comes back but the error stays armed, so this write fails again and drops the
        // link once more; that is why the next line sets the flag again before disarming.
        state->set_connected(true);
        r = co_await t.write(line);
        EXPECT_EQ(r.error(), TransportError::io("cable unplugged"));  // still armed
        state->set_connected(true);
        state->set_write_error(std::nullopt);
        EXPECT_TRUE(co_await t.write(line));
        // Failed writes leave no trace: of the five writes, only this last successful one is
        // logged.
        EXPECT_EQ(state->sent(), std::vector<Bytes>{line});
    });
}

TEST(MockTransport, PushReachesTheSessionUntilDisconnect) {
    run_async([](auto) -> asio::awaitable<void> {
        auto state = std::make_shared<MockState>();
        MockTransport t(state);
        // Pushed before any connect, so no sink exists and the chunk is discarded; the first recv
        // below sees "ok".
        state->push(b("dropped: nobody connected"));

        auto [sink, stream] = make_receive_channel();
        co_await t.connect(std::move(sink));
        state->push(b("ok\r\n"));
        state->push(Bytes{});  // an empty chunk is forwarded as one
        state->set_connected(false);
        state->push(b("still delivered"));  // the flag does not gate push
        // Disconnect ends the stream after the chunks already queued, so the reads below still get
        // all three before the end.
        co_await t.disconnect();
        state->push(b("after disconnect"));

        // The reads come after the pushes, so the channel must hold the chunks in order until they
        // are read.
        EXPECT_EQ(co_await stream.recv(), b("ok\r\n"));
        EXPECT_EQ(co_await stream.recv(), Bytes{});
        EXPECT_EQ(co_await stream.recv(), b("still delivered"));
        EXPECT_EQ(co_await stream.recv(), std::nullopt);  // end of stream

        // A replacing connect releases the earlier sink.
        auto [sink1, stream1] = make_receive_channel();
        auto [sink2, stream2] = make_receive_channel();
        co_await t.connect(std::move(sink1));
        co_await t.connect(std::move(sink2));
        state->push(b("x"));
        // The first sink was released when the second connect replaced it, so its stream ends
        // without ever seeing "x".
        EXPECT_EQ(co_await stream1.recv(), std::nullopt);
        EXPECT_EQ(co_await stream2.recv(), b("x"));
    });
}

TEST(MockTransport, SentLogAndCursor) {
    run_async([](auto) -> asio::awaitable<void> {
        auto state = std::make_shared<MockState>();
        MockTransport t(state);
        auto [sink, stream] = make_receive_channel();
        co_await t.connect(std::move(sink));
        Bytes a = b("a\n"), bb = b("b\n"), c = b("c\n");
        co_await t.write(a);
        co_await t.write(bb);
        EXPECT_EQ(state->take_new_sent(), (std::vector<Bytes>{a, bb}));
        EXPECT_TRUE(state->take_new_sent().empty());
        co_await t.write(c);
        // This empties the log and also resets the take cursor; otherwise, with a cursor at 2, the
        // take below would return nothing instead of {a, c}.
        state->clear_sent();
        co_await t.write(a);
        co_await t.write(c);
        EXPECT_EQ(state->take_new_sent(), (std::vector<Bytes>{a, c}));
        EXPECT_EQ(state->sent(), (std::vector<Bytes>{a, c}));
    });
}
