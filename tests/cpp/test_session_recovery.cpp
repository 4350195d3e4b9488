// Stall diagnosis and deadlock recovery against a controller that keeps GRBL's own account of its
// receive buffer: Idle while it dwells with lines waiting, Hold after "!", Check in check mode,
// answers lost on the way. Recovery must act only when the controller holds nothing of ours,
// and never write into a full buffer.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"
#include "grbl/session/cancel.hpp"
#include "grbl/session/job.hpp"
#include "grbl/session/raw.hpp"
#include "grbl/session/recovery.hpp"
#include "session_fixture.hpp"

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using quillrace::testing::play;
using quillrace::testing::RecordingEvents;
using quillrace::testing::run_async;
using quillrace::testing::until;

namespace {

// GRBL as the host sees it: a 128-byte receive buffer; a line leaves it when the controller
// takes it, and is answered then, except a dwell ("G4 P…"), which is answered only when it ends
// (here: once the host has asked for the status `dwell_polls` times since it began). Realtime
// bytes never enter the buffer. "!" holds (nothing is taken), "~" resumes.
struct Controller {
    static constexpr std::size_t kRx = 128;

    std::shared_ptr<transport::MockState> mock;
    std::mutex m;
    // Configuration, set before the job starts.
    std::string idle_word = "Idle";  // "Check" in check mode
    bool buffer_field = true;        // status reports carry Bf:
    int dwell_polls = 6;
    std::function<bool(const std::string&)> swallow = [](const std::string&) { return false; };

    // What happened.
    std::vector<std::string> lines;  // complete lines received, in order
    std::size_t overflow = 0;        // bytes lost to a full buffer
    std::vector<std::size_t> used_when_received;  // bytes of earlier lines in the buffer as each
                                                  // line arrived
    int status_queries = 0;
    bool held = false;

    void feed(const transport::Bytes& chunk) {
        std::string out;
        {
            std::lock_guard lock(m);
            for (std::uint8_t b : chunk) {
                if (b == '?') {
                    ++status_queries;
                    if (dwelling && ++dwell_queries >= dwell_polls) {
                        dwelling = false;
                        out += "ok\r\n";
                    }
                    out += report() + "\r\n";
                } else if (b == 0x18) {
                    waiting.clear();
                    partial.clear();
                    dwelling = held = false;
                    out += "\r\nGrbl 1.1h ['$' for help]\r\n";
                } else if (b == '!') {
                    held = true;
                } else if (b == '~') {
                    held = false;
                } else if (used() >= kRx) {
                    ++overflow;
                } else if (b == '\n') {
                    used_when_received.push_back(used() - partial.size());
                    waiting.push_back(partial + "\n");
                    lines.push_back(std::exchange(partial, {}));
                } else {
                    partial.push_back(static_cast<char>(b));
                }
                serve(out);
            }
        }
        if (!out.empty()) mock->push(transport::Bytes(out.begin(), out.end()));
    }

    std::vector<std::string> received() {
        std::lock_guard lock(m);
        return lines;
    }
    template <class F>
    auto with(F f) {
        std::lock_guard lock(m);
        return f(*this);
    }

private:
    std::deque<std::string> waiting;  // complete lines in the buffer, line feed included
    std::string partial;
    bool dwelling = false;
    int dwell_queries = 0;

    std::size_t used() const {
        std::size_t n = partial.size();
        for (const auto& l : waiting) n += l.size();
        return n;
    }

    void serve(std::string& out) {
        while (!held && !dwelling && !waiting.empty()) {
            std::string line = waiting.front();
            waiting.pop_front();
            line.pop_back();
            if (line.starts_with("G4 P") && line != "G4 P0.01") {
                dwelling = true;
                dwell_queries = 0;
                return;
            }
            if (!swallow(line)) out += "ok\r\n";
        }
    }

    std::string report() const {
        const std::string word = held ? "Hold:0" : idle_word;
        if (!buffer_field) return fmt::format("<{}|MPos:0.000,0.000,0.000|FS:0,0>", word);
        return fmt::format("<{}|MPos:0.000,0.000,0.000|Bf:15,{}|FS:0,0>", word, kRx - used());
    }
};

SessionConfig quick_stalls(bool deadlock_detection) {
    SessionConfig cfg;
    cfg.handshake_timeout = 0.3;
    cfg.handshake_poll_interval = 0.05;
    cfg.status_poll_interval = 60;  // only the job's own polls
    cfg.reconnect_delay = 0.05;
    cfg.stall_timeout_default = 0.05;
    cfg.stall_timeout_min = 0.05;
    cfg.poll_response_attempts = 20;
    cfg.poll_response_interval = 0.005;
    cfg.safety_shutdown_delay = 0.01;
    cfg.deadlock_detection = deadlock_detection;
    cfg.rx_buffer_size_override = Controller::kRx;
    // The scripted controller keeps its state word (Check included) across the connection's
    // soft reset, so that a job streams in check mode too.
    cfg.reset_on_connect = ResetOnConnect::Always;
    return cfg;
}

using Body = std::function<asio::awaitable<void>(std::shared_ptr<SessionShared>,
                                                 std::shared_ptr<Controller>,
                                                 std::shared_ptr<RecordingEvents>)>;

void with_controller(std::shared_ptr<Controller> ctl, SessionConfig cfg, Body body) {
    run_async([ctl, cfg, body](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto [core, mock] = quillrace::testing::make_session(ex, cfg, events);
        ctl->mock = mock;
        async::Task device = async::Task::spawn(ex, play(ctl));
        co_await core->connect();
        co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });
        co_await body(core, ctl, events);
        co_await core->disconnect();
        co_await device.stop();
    });
}

asio::awaitable<void> job_task(std::shared_ptr<SessionShared> core, std::string gcode) {
    (void)co_await run_job(std::move(core), std::move(gcode), {}, {});
}

std::vector<std::string> moves(int from, int n) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; ++i) v.push_back(fmt::format("G1 X{} Y{}", i, i));
    return v;
}

std::string text_of(const std::vector<std::string>& lines) {
    std::string g;
    for (const auto& l : lines) g += l + "\n";
    return g;
}

std::vector<std::string> job_lines(const std::vector<std::string>& received) {
    std::vector<std::string> v;
    for (const auto& l : received)
        if (l != "$I") v.push_back(l);
    return v;
}

TEST(StallEvidence, DwellSeconds) {
    struct Case {
        const char* line;
        double seconds;
    };
    const Case cases[] = {
        {"G4 P5", 5.0},     {"G04 P0.5", 0.5},  {"g4p12", 12.0}, {"G4 P 1.5", 1.5},
        {"G4P+2", 2.0},     {"G40 P3", 0.0},    {"G1 X4 P3", 0.0}, {"G4", 0.0},
        {"G4 P-1", 0.0},    {"M3 S4", 0.0},     {"G4 Pabc", 0.0}, {"", 0.0},
    };
    for (const Case& c : cases) EXPECT_EQ(dwell_seconds(c.line), c.seconds) << c.line;
}

// A dwell with lines waiting behind it: the controller reports Idle and answers nothing for the
// whole dwell. That is no deadlock, in the middle of a job (a line waits for space) nor at its
// end (the drain waits), whether the controller reports its buffer or not.
TEST(StallRecovery, ADwellWithLinesWaitingIsNotADeadlock) {
    struct Case {
        bool at_end;
        bool buffer_field;
        bool detection = true;
        int after = -1;  // lines after the dwell (default: 4 at the end, 40 mid-job)
    };
    // The drain recovers on the buffer field with detection off too: a dwell that is the last
    // line (both buffers empty, Idle) must not pass for lost answers either.
    for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true},
                         Case{true, false}, Case{true, true, false}, Case{true, true, false, 0},
                         Case{true, true, true, 0}}) {
        SCOPED_TRACE(fmt::format("at_end={} buffer_field={} detection={} after={}", c.at_end,
                                 c.buffer_field, c.detection, c.after));
        auto ctl = std::make_shared<Controller>();
        ctl->buffer_field = c.buffer_field;
        std::vector<std::string> program = moves(0, 3);
        program.push_back("G4 P5");
        const int after = c.after >= 0 ? c.after : (c.at_end ? 4 : 40);
        for (const auto& l : moves(3, after)) program.push_back(l);
        with_controller(ctl, quick_stalls(c.detection), [&](auto core, auto ctl, auto events)
                                                     -> asio::awaitable<void> {
            auto done = co_await run_job(core, text_of(program), {}, {});
            EXPECT_TRUE(done.has_value());
            EXPECT_EQ(job_lines(ctl->received()), program);
            ctl->with([](Controller& c) { EXPECT_EQ(c.overflow, 0u); });
            EXPECT_EQ(core->flow.pending_count(), 0u);
            EXPECT_FALSE(core->state().error.has_value());
            auto seen = events->take();
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "job_finished"), 1);
        });
    }
}

// A hold the session did not ask for (a "!" sent as raw text) looks like an idle machine to a
// host that only knows its own hold flag; it is a hold all the same, with the buffer full.
TEST(StallRecovery, AHoldFromRawTextIsNotADeadlock) {
    auto ctl = std::make_shared<Controller>();
    with_controller(ctl, quick_stalls(true), [](auto core, auto ctl, auto events)
                                                 -> asio::awaitable<void> {
        const std::vector<std::string> program = moves(0, 200);
        auto ex = co_await asio::this_coro::executor;
        auto job = async::Task::spawn(ex, job_task(core, text_of(program)));
        co_await until([&] { return ctl->received().size() > 20; });
        const auto held = co_await run_raw(core, "!");
        EXPECT_TRUE(held.has_value());
        const int polls = ctl->with([](Controller& c) { return c.status_queries; });
        // Several stall diagnoses while held.
        co_await until([&] {
            return ctl->with([](Controller& c) { return c.status_queries; }) >= polls + 6;
        });
        EXPECT_TRUE(core->job_active.load());
        const auto resumed = co_await run_raw(core, "~");
        EXPECT_TRUE(resumed.has_value());
        co_await job.join();
        EXPECT_EQ(job_lines(ctl->received()), program);
        ctl->with([](Controller& c) { EXPECT_EQ(c.overflow, 0u); });
        EXPECT_FALSE(core->state().error.has_value());
        auto seen = events->take();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "job_finished"), 1);
    });
}

// Answers lost on the way while the controller works through every line: a real deadlock. It
// is broken with the dwell, written only once the controller holds nothing (its buffer empty),
// in normal mode and in check mode, with and without the buffer field.
TEST(StallRecovery, LostAnswersAreRecoveredOnlyIntoAnEmptyBuffer) {
    struct Case {
        const char* idle_word;
        bool buffer_field;
    };
    for (const Case c : {Case{"Idle", true}, Case{"Idle", false}, Case{"Check", true},
                         Case{"Check", false}}) {
        SCOPED_TRACE(fmt::format("{} buffer_field={}", c.idle_word, c.buffer_field));
        auto ctl = std::make_shared<Controller>();
        ctl->idle_word = c.idle_word;
        ctl->buffer_field = c.buffer_field;
        const std::vector<std::string> program = moves(0, 60);
        // Fifteen answers lost mid-job (the job stalls for space), and the last one (the drain
        // stalls).
        std::set<std::string> lost(program.begin() + 10, program.begin() + 25);
        lost.insert(program.back());
        ctl->swallow = [lost](const std::string& l) { return lost.contains(l); };
        with_controller(ctl, quick_stalls(true), [&](auto core, auto ctl, auto events)
                                                     -> asio::awaitable<void> {
            auto done = co_await run_job(core, text_of(program), {}, {});
            EXPECT_TRUE(done.has_value());
            const auto received = job_lines(ctl->received());
            std::vector<std::string> without_dwell;
            std::vector<std::size_t> dwell_at;
            for (std::size_t i = 0; i < received.size(); ++i) {
                if (received[i] == "G4 P0.01") dwell_at.push_back(i);
                else without_dwell.push_back(received[i]);
            }
            EXPECT_EQ(without_dwell, program);
            EXPECT_EQ(dwell_at.size(), 2u);  // once mid-job, once in the drain
            ctl->with([&](Controller& c) {
                EXPECT_EQ(c.overflow, 0u);
                const auto offset = c.lines.size() - received.size();
                for (std::size_t i : dwell_at)
                    EXPECT_EQ(c.used_when_received[offset + i], 0u) << "dwell " << i;
            });
            EXPECT_EQ(core->flow.pending_count(), 0u);
            EXPECT_FALSE(core->state().error.has_value());
            auto seen = events->take();
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "job_finished"), 1);
        });
    }
}

// With deadlock_detection off, a lost last answer is recovered at the end of the job when the
// buffer field proves it lost (Idle, planner and receive buffer empty); without the field the
// job keeps waiting (until it is cancelled), and no dwell is written.
TEST(StallRecovery, TheDrainRecoversOnTheBufferFieldWithoutDeadlockDetection) {
    for (const bool buffer_field : {true, false}) {
        SCOPED_TRACE(fmt::format("buffer_field={}", buffer_field));
        auto ctl = std::make_shared<Controller>();
        ctl->buffer_field = buffer_field;
        const std::vector<std::string> program = moves(0, 5);
        ctl->swallow = [last = program.back()](const std::string& l) { return l == last; };
        with_controller(ctl, quick_stalls(false), [&](auto core, auto ctl, auto events)
                                                      -> asio::awaitable<void> {
            if (buffer_field) {
                auto done = co_await run_job(core, text_of(program), {}, {});
                EXPECT_TRUE(done.has_value());
                auto received = job_lines(ctl->received());
                EXPECT_EQ(received.back(), "G4 P0.01");
                received.pop_back();
                EXPECT_EQ(received, program);
                ctl->with([](Controller& c) {
                    EXPECT_EQ(c.overflow, 0u);
                    EXPECT_EQ(c.used_when_received.back(), 0u);
                });
                EXPECT_EQ(core->flow.pending_count(), 0u);
                EXPECT_FALSE(core->state().error.has_value());
                auto seen = events->take();
                EXPECT_EQ(std::count(seen.begin(), seen.end(), "job_finished"), 1);
                co_return;
            }
            auto ex = co_await asio::this_coro::executor;
            auto job = async::Task::spawn(ex, job_task(core, text_of(program)));
            co_await until(
                [&] { return ctl->with([](Controller& c) { return c.status_queries; }) >= 8; });
            EXPECT_TRUE(core->job_active.load());
            EXPECT_EQ(job_lines(ctl->received()), program);
            const auto cancelled = co_await cancel(*core, false);
            EXPECT_TRUE(cancelled.has_value());
            co_await job.join();
            auto seen = events->take();
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "job_finished"), 1);  // the cancel's
        });
    }
}

}  // namespace
