// The session's command paths and connection loop against a small scripted controller behind
// the in-memory transport.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"
#include "grbl/session/shared.hpp"
#include "grbl/transport/mock.hpp"
#include "session_fixture.hpp"

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using quillrace::testing::RecordingEvents;
using quillrace::testing::play;
using quillrace::testing::run_async;
using quillrace::testing::until;

// ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(c)                        \
    do {                                         \
        if (!(c)) {                              \
            ADD_FAILURE() << "expected: " << #c; \
            co_return;                           \
        }                                        \
    } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

namespace {

// A controller that answers "?" with an idle report and each line with `answer(line)`
// (by default "ok"). Lines it is told to swallow get no answer at all.
struct Controller {
    std::shared_ptr<transport::MockState> mock;
    using Answer = std::function<std::vector<std::string>(const std::string&)>;
    Answer answer = [](const std::string&) { return std::vector<std::string>{"ok"}; };
    std::vector<std::string> lines;  // complete lines received, in order
    std::mutex m;  // guards `answer` and `lines`: the test changes one, reads the other
    std::string partial;
    std::atomic<int> status_queries{0};

    void feed(const transport::Bytes& chunk) {
        std::string out;
        for (std::uint8_t b : chunk) {
            if (b == '?') {
                ++status_queries;
                out += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
            } else if (b == 0x18) {
                partial.clear();
                out += "\r\nGrbl 1.1h ['$' for help]\r\n";
            } else if (b == '\n' || b == '\r') {
                std::string line = std::exchange(partial, {});
                Answer reply_to;
                {
                    std::lock_guard lock(m);
                    lines.push_back(line);
                    reply_to = answer;
                }
                for (auto& reply : reply_to(line)) out += reply + "\r\n";
            } else {
                partial.push_back(static_cast<char>(b));
            }
        }
        if (!out.empty()) mock->push(transport::Bytes(out.begin(), out.end()));
    }

    void set_answer(Answer a) {
        std::lock_guard lock(m);
        answer = std::move(a);
    }

    std::vector<std::string> received() {
        std::lock_guard lock(m);
        return lines;
    }
};

SessionConfig fast_config() {
    SessionConfig cfg;
    cfg.handshake_timeout = 0.3;
    cfg.handshake_poll_interval = 0.05;
    cfg.status_poll_interval = 0.05;
    cfg.reconnect_delay = 0.05;
    cfg.command_timeout = 0.3;
    return cfg;
}

// A connected session with its controller playing; `body` runs, then everything is stopped.
void with_connected(std::function<asio::awaitable<void>(std::shared_ptr<SessionShared>,
                                                        std::shared_ptr<Controller>,
                                                        std::shared_ptr<RecordingEvents>)>
                        body,
                    SessionConfig cfg = fast_config()) {
    run_async([body, cfg](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto [core, mock] = quillrace::testing::make_session(ex, cfg, events);
        auto ctl = std::make_shared<Controller>();
        ctl->mock = mock;
        async::Task device = async::Task::spawn(ex, play(ctl));
        co_await core->connect();
        co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });
        co_await body(core, ctl, events);
        co_await core->disconnect();
        co_await device.stop();
    });
}

TEST(SessionCommands, ConnectHandshakesQueriesBuildInfoAndPolls) {
    with_connected([](auto core, auto ctl, auto events) -> asio::awaitable<void> {
        EXPECT_EQ(ctl->received(), (std::vector<std::string>{"$I"}));
        const int polls = ctl->status_queries.load();
        co_await until([&] { return ctl->status_queries.load() >= polls + 2; });
        auto seen = events->take();
        EXPECT_NE(std::find(seen.begin(), seen.end(), "connection CONNECTED -"), seen.end());
    });
}

TEST(SessionCommands, QueuedCommandsReturnTheDeviceLinesInOrder) {
    with_connected([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        ctl->set_answer([](const std::string& line) {
            if (line == "$$") return std::vector<std::string>{"$0=10", "$13=0", "ok"};
            if (line == "G1 X") return std::vector<std::string>{"error:2"};
            return std::vector<std::string>{"ok"};
        });
        auto settings = co_await core->execute_command("$$");
        CO_ASSERT_TRUE(settings);
        EXPECT_EQ(*settings, (Lines{"$0=10", "$13=0", "ok"}));
        auto bad = co_await core->execute_command("G1 X");
        CO_ASSERT_TRUE(bad);  // an error answer is data, not a failure
        EXPECT_EQ(*bad, (Lines{"error:2"}));
        auto interactive = co_await core->execute_interactive_command("$$");
        CO_ASSERT_TRUE(interactive);
        EXPECT_EQ(interactive->back(), "ok");
        EXPECT_EQ(core->flow.in_flight_bytes(), 0u);
    });
}

TEST(SessionCommands, LineBreaksAreRefusedBeforeAnythingIsSent) {
    with_connected([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        auto lines_written = [&] {
            std::size_t n = 0;
            for (auto& chunk : ctl->mock->sent()) n += chunk != transport::Bytes{'?'};
            return n;
        };
        const std::size_t before = lines_written();
        for (const char* text : {"G0 X1\nG0 X2", "G0 X1\r", "\n"}) {
            auto queued = co_await core->execute_command(text);
            auto interactive = co_await core->execute_interactive_command(text);
            CO_ASSERT_FALSE(queued);
            CO_ASSERT_FALSE(interactive);
            EXPECT_EQ(queued.error().kind, SessionError::Kind::Other);
            EXPECT_EQ(interactive.error().kind, SessionError::Kind::Other);
        }
        EXPECT_EQ(core->flow.pending_count(), 0u);
        EXPECT_EQ(lines_written(), before);
    });
}

// Command lines written so far (status polls left out).
std::vector<std::string> command_writes(const std::shared_ptr<transport::MockState>& mock) {
    std::vector<std::string> out;
    for (auto& chunk : mock->sent())
        if (chunk != transport::Bytes{'?'}) out.emplace_back(chunk.begin(), chunk.end());
    return out;
}

TEST(SessionCommands, ATimedOutCommandStaysCountedAndItsLateAnswerGoesToNobody) {
    with_connected([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        // The dwell is answered only when the next line arrives, as GRBL answers in order.
        ctl->set_answer([](const std::string& line) {
            if (line == "G4 P9") return std::vector<std::string>{};
            if (line == "$G") return std::vector<std::string>{"ok", "[GC:G0 G54 G17]", "ok"};
            return std::vector<std::string>{"ok"};
        });
        auto slow = co_await core->execute_command("G4 P9");
        CO_ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error(), SessionError::timeout());
        EXPECT_EQ(core->flow.pending_snapshot().size(), 1u);  // its line is still counted

        // An interactive command waits for it to be answered and, without an answer, is not
        // sent at all; the dwell stays counted.
        const auto writes = command_writes(ctl->mock).size();
        auto refused = co_await core->execute_interactive_command("$I");
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), SessionError::timeout());
        EXPECT_EQ(command_writes(ctl->mock).size(), writes);
        EXPECT_EQ(core->flow.pending_snapshot().size(), 1u);

        // The dwell's late "ok" frees its bytes and answers nobody; the next command gets its own
        // answer, though all of it arrives in one chunk.
        auto next = co_await core->execute_command("$G");
        CO_ASSERT_TRUE(next);
        EXPECT_EQ(*next, (Lines{"[GC:G0 G54 G17]", "ok"}));
        EXPECT_EQ(core->flow.in_flight_bytes(), 0u);
        EXPECT_FALSE(core->transport_lock.is_locked());
    });
}

TEST(SessionCommands, AQueuedCommandIsWrittenOnlyWhenItFits) {
    with_connected([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        // 120 bytes of earlier lines are still in the controller: 27 more do not fit.
        core->flow.register_sent("G1 X9.5 Y2 F1000", 120);
        auto offset = co_await core->execute_command("G10 L2 P2 X123.456 Y234.56");
        CO_ASSERT_FALSE(offset);
        EXPECT_EQ(offset.error(), SessionError::timeout());

        // Those lines are answered; the command that gave up was never written, the next one is.
        ctl->mock->push(transport::Bytes{'o', 'k', '\r', '\n'});
        co_await until([&] { return core->flow.pending_count() == 0; });
        auto next = co_await core->execute_command("$G");
        CO_ASSERT_TRUE(next);
        // The connection found the controller idle and did not reset it.
        EXPECT_EQ(command_writes(ctl->mock), (std::vector<std::string>{"$I\n", "$G\n"}));
    });
}

TEST(SessionCommands, RealtimeWritesAreUncountedAndALineLongerThanTheBufferIsRefused) {
    with_connected([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        ctl->mock->clear_sent();
        EXPECT_TRUE(co_await core->send_realtime("!", false));
        EXPECT_TRUE(co_await core->send_realtime("~", true));
        EXPECT_EQ(core->flow.in_flight_bytes(), 0u);
        std::vector<transport::Bytes> writes;
        for (auto& w : ctl->mock->sent())
            if (!(w.size() == 1 && w[0] == '?')) writes.push_back(w);
        CO_ASSERT_TRUE(writes.size() == 2u);
        EXPECT_EQ(writes[0], transport::Bytes({'!'}));
        EXPECT_EQ(writes[1], transport::Bytes({'~', '\n'}));

        // 128 bytes with the line end never fit a 127-byte buffer: refused as a job's line is,
        // nothing written.
        const std::string long_line(127, 'G');
        for (bool interactive : {false, true}) {
            Expected<Lines, SessionError> r = Lines{};
            if (interactive) r = co_await core->execute_interactive_command(long_line);
            else r = co_await core->execute_command(long_line);
            CO_ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, SessionError::Kind::InvalidInput);
            EXPECT_NE(r.error().message.find("128 bytes"), std::string::npos) << r.error().message;
        }
        EXPECT_EQ(command_writes(ctl->mock).size(), 2u);
        EXPECT_EQ(core->flow.in_flight_bytes(), 0u);
    });
}

TEST(SessionCommands, QueueIsUnavailableBeforeConnectAndAfterDisconnect) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto [core, mock] = quillrace::testing::make_session(ex, fast_config(), events);
        auto r = co_await core->execute_command("$$");
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SessionError::connection("command queue unavailable"));
        auto i = co_await core->execute_interactive_command("$$");
        CO_ASSERT_FALSE(i);
        EXPECT_EQ(i.error(), SessionError::connection("Serial transport not connected"));
        co_await core->connect();
        co_await core->disconnect();
        auto after = co_await core->execute_command("$$");
        CO_ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), SessionError::connection("command queue unavailable"));
    });
}

TEST(SessionConnection, SilentDeviceCyclesThroughErrorAndSleepingUntilDisconnected) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto [core, mock] = quillrace::testing::make_session(ex, fast_config(), events);
        co_await core->connect();
        std::vector<std::string> seen;
        co_await until([&] {
            for (auto& e : events->take()) seen.push_back(e);
            return std::count(seen.begin(), seen.end(), "connection SLEEPING -") >= 2;
        });
        EXPECT_EQ(seen[0], "connection ERROR No response from device");
        EXPECT_EQ(seen[1], "connection SLEEPING -");
        co_await core->disconnect();
        EXPECT_EQ(events->take().back(), "connection DISCONNECTED -");
        EXPECT_FALSE(mock->connected());
        const auto writes = mock->sent().size();
        co_await async::sleep(200ms);
        EXPECT_EQ(mock->sent().size(), writes);  // no further attempt
        EXPECT_TRUE(events->take().empty());
    });
}

}  // namespace

namespace {

TEST(SessionConnection, PollingRestoresConnectedAfterAnErrorOnceTheDeviceAnswers) {
    with_connected([](auto core, auto ctl, auto events) -> asio::awaitable<void> {
        events->take();
        core->set_connection_status(ConnectionStatus::Error, "write glitch");
        co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });
        // Only the connection's own events: the answer to the handshake's build-info query may
        // still be on its way and report the command status in between.
        std::vector<std::string> seen;
        for (auto& e : events->take())
            if (e.starts_with("connection ")) seen.push_back(e);
        EXPECT_EQ(seen, (std::vector<std::string>{"connection ERROR write glitch",
                                                  "connection CONNECTED -"}));
    });
}

TEST(SessionJobTask, WaitingForTheJobTaskReturnsAtOnceInsideItAndWaitsOutsideIt) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto core = quillrace::testing::make_session(ex, fast_config(), events).core;
        auto done = std::make_shared<JobDone>();
        auto release = std::make_shared<async::Completion>();
        auto inside = std::make_shared<std::atomic<int>>(0);
        // The job waits for "itself" while an outside waiter already holds its entry: it must
        // neither deadlock nor be mistaken for an outside caller.
        auto job = [](std::shared_ptr<SessionShared> s, std::shared_ptr<JobDone> d,
                      std::shared_ptr<async::Completion> r,
                      std::shared_ptr<std::atomic<int>> seen) -> asio::awaitable<void> {
            co_await r->wait();
            if (s->in_job_task()) seen->fetch_add(1);
            co_await s->wait_for_job_task();
            co_await async::sleep(20ms);
            if (s->in_job_task()) seen->fetch_add(1);  // still true after hopping threads
            d->set();
        };
        core->register_job_task({async::Task::spawn(ex, job(core, done, release, inside)), done});
        EXPECT_FALSE(core->in_job_task());
        EXPECT_TRUE(core->job_task_pending());
        release->complete();
        co_await core->wait_for_job_task();
        EXPECT_TRUE(done->finished());
        EXPECT_EQ(inside->load(), 2);
        EXPECT_FALSE(core->job_task_pending());
        co_await core->wait_for_job_task();  // nothing registered: returns at once
    });
}

}  // namespace
