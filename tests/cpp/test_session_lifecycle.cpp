// The session's stop paths and overlapping calls, against a controller that behaves like GRBL
// where hosts break: a soft reset takes time and loses whatever arrives meanwhile, lines are
// answered one at a time, a feed hold decelerates before it holds. Covers cancel and its
// ordering against jobs and commands, disconnect mid-job, link loss by end of stream, resume,
// waiting for the machine to stop, and connect/disconnect called over each other.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"
#include "grbl/session/cancel.hpp"
#include "grbl/session/job.hpp"
#include "instant_device.hpp"
#include "session_fixture.hpp"

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using quillrace::testing::RecordingEvents;
using quillrace::testing::run_async;
using quillrace::testing::until;

namespace {

// The controller, fed by `run()`. `log` records, in arrival order, every complete line and
// "<reset>", "<hold>", "<resume>" and "<banner>" (when the greeting went out).
struct Controller {
    std::shared_ptr<transport::MockState> mock = std::make_shared<transport::MockState>();
    async::Duration service = 1ms;     // per line, one line at a time
    async::Duration reset_time = 30ms;  // none: never greets again after a reset
    bool greets = true;
    int decelerating_polls = 2;  // status reports showing Hold:1 after a feed hold
    bool buffer_data = false;    // status reports carry "Bf:"
    std::atomic<bool> answering{true};     // false: lines are taken but never answered
    std::atomic<int> rx_held_back{0};      // bytes "Bf:" shows as used although idle (a dwell)
    std::atomic<int> reports{0};           // status reports sent

    std::vector<std::string> log() const {
        std::lock_guard lock(m_);
        return log_;
    }
    std::size_t overflows() const {
        std::lock_guard lock(m_);
        return overflows_;
    }
    void set_state(std::string word) {
        std::lock_guard lock(m_);
        state_ = std::move(word);
    }
    // Lines after the last "<reset>", or every line when there was none.
    std::vector<std::string> after_reset() const {
        auto l = log();
        auto at = std::find(l.rbegin(), l.rend(), "<reset>");
        return std::vector<std::string>(at.base(), l.end());
    }

    // Plays the controller every millisecond until aborted.
    static asio::awaitable<void> run(std::shared_ptr<Controller> c) {
        for (;;) {
            std::string out;
            for (auto& chunk : c->mock->take_new_sent()) c->feed(chunk, out);
            c->tick(out);
            if (!out.empty()) c->mock->push(transport::Bytes(out.begin(), out.end()));
            co_await async::sleep(1ms);
        }
    }

private:
    static constexpr std::size_t kRx = 128;

    void feed(const transport::Bytes& bytes, std::string& out) {
        std::lock_guard lock(m_);
        const auto now = async::Clock::now();
        for (std::uint8_t b : bytes) {
            if (resetting_until_) continue;  // lost while the controller restarts
            if (b == '?') {
                out += report();
            } else if (b == 0x18) {
                log_.push_back("<reset>");
                queue_.clear();
                partial_.clear();
                used_ = 0;
                held_ = false;
                if (state_ != "Idle") state_ = "Alarm";
                resetting_until_ = greets ? now + reset_time : async::TimePoint::max();
            } else if (b == '!') {
                log_.push_back("<hold>");
                held_ = true;
                polls_in_hold_ = 0;
            } else if (b == '~') {
                log_.push_back("<resume>");
                held_ = false;
            } else if (used_ + partial_.size() >= kRx) {
                ++overflows_;
            } else if (b == '\n') {
                log_.push_back(partial_);
                used_ += partial_.size() + 1;
                queue_.push_back(std::exchange(partial_, {}));
            } else {
                partial_.push_back(static_cast<char>(b));
            }
        }
    }

    void tick(std::string& out) {
        std::lock_guard lock(m_);
        const auto now = async::Clock::now();
        if (resetting_until_ && now >= *resetting_until_) {
            resetting_until_.reset();
            log_.push_back("<banner>");
            out += "\r\nGrbl 1.1h ['$' for help]\r\n";
        }
        while (!resetting_until_ && !held_ && answering.load() && !queue_.empty() &&
               now >= busy_until_) {
            const std::string line = queue_.front();
            queue_.pop_front();
            used_ -= line.size() + 1;
            if (line == "$I") out += "[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\n";
            out += (state_ == "Alarm" && line[0] != '$') ? "error:9\r\n" : "ok\r\n";
            busy_until_ = now + service;
        }
    }

    std::string report() {
        ++reports;
        std::string word = state_;
        if (held_) {
            word = polls_in_hold_++ < decelerating_polls ? "Hold:1" : "Hold:0";
            log_.push_back("<" + word + ">");
        }
        std::string r = "<" + word + "|MPos:0.000,0.000,0.000";
        if (buffer_data) r += fmt::format("|Bf:15,{}", kRx - used_ - rx_held_back.load());
        return r + "|FS:0,0>\r\n";
    }

    mutable std::mutex m_;
    std::vector<std::string> log_;
    std::deque<std::string> queue_;
    std::string partial_;
    std::size_t used_ = 0;
    std::size_t overflows_ = 0;
    std::string state_ = "Idle";
    bool held_ = false;
    int polls_in_hold_ = 0;
    async::TimePoint busy_until_{};
    std::optional<async::TimePoint> resetting_until_;
};

struct Rig {
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<Controller> device = std::make_shared<Controller>();
    std::shared_ptr<SessionShared> core;
    async::Task player;

    Rig(asio::any_io_executor ex, SessionConfig cfg = fast()) {
        core = std::make_shared<SessionShared>(
            ex, cfg, Dialect{}, events, std::make_shared<transport::MockTransport>(device->mock));
        player = async::Task::spawn(ex, Controller::run(device));
    }

    static SessionConfig fast() {
        SessionConfig cfg;
        cfg.safety_shutdown_delay = 0.0;
        cfg.status_poll_interval = 0.01;
        cfg.handshake_poll_interval = 0.02;
        cfg.poll_response_interval = 0.005;
        cfg.reconnect_delay = 0.01;
        cfg.command_timeout = 2.0;
        return cfg;
    }

    asio::awaitable<void> connect() {
        co_await core->connect();
        co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });
    }
    asio::awaitable<void> finish() {
        co_await core->disconnect();
        co_await player.stop();
    }
    int count(const std::string& event) {
        auto all = events->take();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }
};

std::string program(int from, int n) {
    std::string g;
    for (int i = from; i < from + n; ++i) g += "G1 X" + std::to_string(i) + " F3000\n";
    return g;
}

bool is_job_line(const std::string& line) { return line.starts_with("G1 X"); }

// A job as a task body.
asio::awaitable<void> job_task(std::shared_ptr<SessionShared> core, std::string gcode) {
    (void)co_await run_job(std::move(core), std::move(gcode), {}, {});
}

// The lines the session wrote after its last soft reset (status queries left out), whether or
// not the controller took them in.
std::vector<std::string> written_after_reset(const transport::MockState& mock) {
    std::string all;
    for (const auto& chunk : mock.sent()) all.append(chunk.begin(), chunk.end());
    const std::size_t reset = all.rfind('\x18');
    std::vector<std::string> lines;
    std::string line;
    for (char c : all.substr(reset == std::string::npos ? 0 : reset + 1)) {
        if (c == '?' || c == '!' || c == '~') continue;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        lines.push_back(std::exchange(line, {}));
    }
    return lines;
}

// After cancel() is called, no line of the cancelled job reaches the controller, whatever
// overlaps the cancel; what follows the reset is the greeting and the safety command.
TEST(Cancel, NoLineOfTheCancelledJobFollowsTheResetWhateverOverlapsIt) {
    for (const char* overlap : {"set_hold", "execute_command"}) {
        run_async([overlap](asio::any_io_executor ex) -> asio::awaitable<void> {
            Rig r(ex);
            co_await r.connect();
            r.device->service = 20ms;  // the job soon waits for buffer space
            auto job = async::Task::spawn(ex, job_task(r.core, program(0, 500)));
            co_await until([&] { return r.core->flow.would_overflow(16); });
            auto cancelling = async::Task::spawn(ex, [](Rig& r) -> asio::awaitable<void> {
                EXPECT_TRUE(co_await cancel(*r.core, false));
            }(r));
            // The cancel has taken the job out of its slot and waits for it to end.
            co_await until([&] { return !r.core->job_task_pending(); });
            async::Task command;
            if (std::string(overlap) == "set_hold")
                (void)co_await set_hold(*r.core, false);
            else
                command = async::Task::spawn(
                    ex, [](std::shared_ptr<SessionShared> s) -> asio::awaitable<void> {
                        (void)co_await s->execute_command("G4 P0");
                    }(r.core));
            co_await cancelling.join();
            co_await job.join();
            co_await command.join();
            const auto after = written_after_reset(*r.device->mock);
            EXPECT_EQ(std::count_if(after.begin(), after.end(), is_job_line), 0) << overlap;
            EXPECT_NE(std::find(after.begin(), after.end(), "M5"), after.end()) << overlap;
            EXPECT_EQ(r.count("job_finished"), 1) << overlap;
            co_await r.finish();
        });
    }
}

// A new job starts only once an earlier cancel has finished its tail, whether or not the
// caller waited for the cancel: the safety command goes out after the greeting, the next job
// after it, and no byte is lost to the reset or to an overflow.
TEST(Cancel, NextJobStartsAfterTheWholeTailAwaitedOrNot) {
    for (const bool awaited : {false, true}) {
        run_async([awaited](asio::any_io_executor ex) -> asio::awaitable<void> {
            Rig r(ex);
            co_await r.connect();
            r.device->service = 5ms;
            auto first = async::Task::spawn(ex, job_task(r.core, program(0, 300)));
            co_await until([&] { return r.core->flow.would_overflow(16); });
            auto cancelling = async::Task::spawn(ex, [](Rig& r) -> asio::awaitable<void> {
                (void)co_await cancel(*r.core, false);
            }(r));
            if (awaited)
                co_await cancelling.join();
            else  // the cancel has begun: it has taken the job out of its slot
                co_await until([&] { return !r.core->job_task_pending(); });
            (void)co_await run_job(r.core, program(1000, 60), {}, {});
            co_await first.join();
            co_await cancelling.join();

            const auto log = r.device->log();
            // The cancel's reset is the last one (the connection began with one of its own).
            const auto reset = std::find(log.rbegin(), log.rend(), "<reset>").base() - 1;
            std::vector<std::string> want{"<reset>", "<banner>", "M5"};
            for (int i = 1000; i < 1060; ++i) want.push_back("G1 X" + std::to_string(i) + " F3000");
            EXPECT_EQ(std::vector<std::string>(reset, log.end()), want) << "awaited " << awaited;
            EXPECT_EQ(r.device->overflows(), 0u) << "awaited " << awaited;
            // Both endings reported: the cancelled job by the cancel, the second by itself.
            EXPECT_EQ(r.count("job_finished"), 2) << "awaited " << awaited;
            co_await r.finish();
        });
    }
}

// After the reset the status is what the device reports (an alarm after a reset in motion),
// and a controller that never greets again still gets the safety commands.
TEST(Cancel, StatusFollowsTheDeviceAndSafetyCommandsGoOutWithoutAGreeting) {
    for (const bool greets : {true, false}) {
        run_async([greets](asio::any_io_executor ex) -> asio::awaitable<void> {
            SessionConfig cfg = Rig::fast();
            cfg.command_timeout = 0.2;  // the bound of the wait for the greeting
            Rig r(ex, cfg);
            co_await r.connect();
            r.device->service = 20ms;
            r.device->greets = greets;
            r.device->set_state("Run");
            auto job = async::Task::spawn(ex, job_task(r.core, program(0, 50)));
            co_await until([&] { return r.core->flow.would_overflow(16); });
            EXPECT_TRUE(co_await cancel(*r.core, false));
            co_await job.join();
            if (greets) {
                EXPECT_EQ(r.core->state().status, DeviceStatus::Alarm);
            }
            const auto after = written_after_reset(*r.device->mock);
            EXPECT_NE(std::find(after.begin(), after.end(), "M5"), after.end()) << greets;
            EXPECT_EQ(std::count_if(after.begin(), after.end(), is_job_line), 0) << greets;
            co_await r.finish();
        });
    }
}

// Disconnecting with a job running stops the machine before the link closes: soft reset,
// then the safety commands, and the job ends as cancelled.
TEST(Disconnect, MidJobResetsAndSwitchesOffBeforeClosing) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig r(ex);
        co_await r.connect();
        r.device->service = 20ms;
        auto job = async::Task::spawn(ex, job_task(r.core, program(0, 500)));
        co_await until([&] { return r.core->flow.would_overflow(16); });
        co_await r.core->disconnect();
        co_await job.join();
        const auto after = r.device->after_reset();
        EXPECT_EQ(std::count_if(after.begin(), after.end(), is_job_line), 0);
        EXPECT_NE(std::find(after.begin(), after.end(), "<banner>"), after.end());
        EXPECT_EQ(written_after_reset(*r.device->mock), std::vector<std::string>{"M5"});
        EXPECT_FALSE(r.core->transport->is_connected());
        EXPECT_EQ(r.count("job_finished"), 1);
        co_await r.player.stop();
    });
}

// Commands still queued when the session disconnects fail at once with the connection error
// instead of waiting out their time-out.
TEST(Disconnect, QueuedCommandsFailAtOnce) {
    run_async(
        [](asio::any_io_executor ex) -> asio::awaitable<void> {
            SessionConfig cfg = Rig::fast();
            cfg.command_timeout = 60.0;
            Rig r(ex, cfg);
            co_await r.connect();
            r.device->answering.store(false);  // written, never answered
            std::vector<async::Task> calls;
            auto outcomes = std::make_shared<std::vector<std::optional<SessionError>>>(3);
            for (int i = 0; i < 3; ++i)
                calls.push_back(async::Task::spawn(
                    ex, [](std::shared_ptr<SessionShared> s, auto out, int i) -> asio::awaitable<void> {
                        auto r = co_await s->execute_command("G4 P" + std::to_string(i));
                        (*out)[i] = r ? std::nullopt : std::optional<SessionError>(r.error());
                    }(r.core, outcomes, i)));
            co_await until([&] { return r.core->flow.pending_count() == 1; });
            co_await r.core->disconnect();
            for (auto& c : calls) co_await c.join();
            for (auto& o : *outcomes) {
                EXPECT_TRUE(o.has_value());
                if (o) {
                    EXPECT_EQ(o->kind, SessionError::Kind::Connection) << o->display();
                }
            }
            co_await r.player.stop();
        },
        10s);
}

// The end of the device's stream is link loss at once: a job waiting for space ends with the
// connection error and the connection loop reports ERROR, long before any stall time-out.
TEST(LinkLoss, EndOfStreamEndsTheJobAndReportsError) {
    run_async(
        [](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto events = std::make_shared<RecordingEvents>();
            auto device = std::make_shared<quillrace::testing::InstantDevice>();
            SessionConfig cfg = Rig::fast();
            cfg.stall_timeout_default = 60.0;
            cfg.reconnect_delay = 60.0;
            cfg.command_timeout = 0.3;  // the wait for a greeting after the job's reset
            auto core = std::make_shared<SessionShared>(ex, cfg, Dialect{}, events, device);
            co_await core->connect();
            co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });
            device->answer.store(false);
            auto job = async::Task::spawn(ex, job_task(core, program(0, 100)));
            co_await until([&] { return core->flow.would_overflow(16); });
            device->hang_up();
            co_await job.join();
            EXPECT_EQ(core->state().error,
                      (DeviceError{-1, "Job Error", "Serial transport disconnected during job."}));
            co_await until([&] { return core->connection_status() == ConnectionStatus::Sleeping; });
            auto seen = events->take();
            EXPECT_NE(std::find(seen.begin(), seen.end(), "connection ERROR connection lost"),
                      seen.end());
            co_await core->disconnect();
        },
        10s);
}

// A resume goes out only once the hold is complete; one that never completes fails and sends
// nothing.
TEST(Hold, ResumeWaitsForTheHoldToComplete) {
    for (const int decelerating : {3, 1000}) {
        run_async([decelerating](asio::any_io_executor ex) -> asio::awaitable<void> {
            SessionConfig cfg = Rig::fast();
            cfg.command_timeout = 0.3;
            Rig r(ex, cfg);
            co_await r.connect();
            r.device->decelerating_polls = decelerating;
            EXPECT_TRUE(co_await set_hold(*r.core, true));
            auto resumed = co_await set_hold(*r.core, false);
            bool sent = false;
            for (const auto& chunk : r.device->mock->sent())
                sent = sent || std::find(chunk.begin(), chunk.end(), '~') != chunk.end();
            if (decelerating == 3) {
                EXPECT_TRUE(resumed);
                EXPECT_TRUE(sent);
                auto received = [&] {
                    auto log = r.device->log();
                    return std::find(log.begin(), log.end(), "<resume>") != log.end();
                };
                if (sent) co_await until(received);
                const auto log = r.device->log();
                const auto resume = std::find(log.begin(), log.end(), "<resume>");
                if (resume != log.end()) {
                    EXPECT_EQ(*(resume - 1), "<Hold:0>") << "resumed during the deceleration";
                }
            } else {
                EXPECT_FALSE(resumed);
                if (!resumed) {
                    EXPECT_EQ(resumed.error().kind, SessionError::Kind::Device);
                    EXPECT_NE(resumed.error().message.find("Hold:1"), std::string::npos);
                }
                EXPECT_FALSE(sent);
            }
            co_await r.finish();
        });
    }
}

// Waiting for the machine: done only once GRBL reports Idle with every line answered and its
// buffers as empty as they get (lines waiting behind a dwell keep the receive buffer in use
// while the status says Idle); a machine that keeps running makes it time out.
TEST(WaitIdle, ReturnsOnceIdleWithEmptyBuffersAndTimesOutOtherwise) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig r(ex);
        r.device->buffer_data = true;
        co_await r.connect();
        r.device->set_state("Run");
        co_await until([&] { return r.core->last_state_word() == "Run"; });
        auto timed_out = co_await wait_idle(*r.core, 0.1);
        EXPECT_FALSE(timed_out);
        if (!timed_out) {
            EXPECT_EQ(timed_out.error().kind, SessionError::Kind::Timeout);
        }

        r.device->set_state("Idle");
        r.device->rx_held_back.store(20);
        auto waiting = async::Task::spawn(ex, [](Rig& r) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_idle(*r.core, 10.0));
        }(r));
        const int reports = r.device->reports.load();
        co_await until([&] { return r.device->reports.load() >= reports + 5; });
        EXPECT_FALSE(waiting.finished()) << "returned while the receive buffer was in use";
        r.device->rx_held_back.store(0);
        co_await waiting.join();
        co_await r.finish();
    });
}

// Overlapping connects leave exactly one connection loop: after a disconnect nothing polls or
// reconnects any more.
TEST(Connect, OverlappingConnectsLeaveOneLoop) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig r(ex);
        std::vector<async::Task> connects;
        for (int i = 0; i < 4; ++i)
            connects.push_back(async::Task::spawn(
                ex, [](std::shared_ptr<SessionShared> s) -> asio::awaitable<void> {
                    co_await s->connect();
                }(r.core)));
        for (auto& c : connects) co_await c.join();
        co_await until([&] { return r.core->connection_status() == ConnectionStatus::Connected; });
        co_await r.core->disconnect();
        r.events->take();
        // An orphan loop would reconnect within a few reconnect delays (10 ms each).
        co_await async::sleep(300ms);
        EXPECT_FALSE(r.core->transport->is_connected());
        EXPECT_EQ(r.events->take(), std::vector<std::string>{});
        co_await r.player.stop();
    });
}

}  // namespace
