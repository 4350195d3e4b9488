// Job streaming in the engine: how a program becomes lines on the wire, the stall time-outs,
// and whole jobs against a controller that answers at once (ordering, progress, cancel, and
// jobs started while another one runs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"
#include "grbl/session/cancel.hpp"
#include "grbl/session/job.hpp"
#include "grbl/session/raw.hpp"
#include "grbl/session/recovery.hpp"
#include "instant_device.hpp"
#include "session_fixture.hpp"

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using quillrace::testing::InstantDevice;
using quillrace::testing::RecordingEvents;
using quillrace::testing::run_async;

namespace {

TEST(JobLines, ProgramSplitting) {
    struct Case {
        std::string gcode;
        Lines lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"G0 X1", {"G0 X1"}},
        {"G0 X1\r\n\nG0 X2\n", {"G0 X1", "", "G0 X2"}},
        {"a\r\r\nb\rc", {"a\r", "b\rc"}},  // only the CR right before a LF belongs to the end
    };
    for (const Case& c : cases) EXPECT_EQ(split_job_lines(c.gcode), c.lines) << c.gcode;
}

TEST(JobLines, PiecesOnTheWire) {
    struct Case {
        std::string line;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"  G1 X1 (move) Y2 ; tail", {"G1 X1  Y2"}},
        {"(only a comment)", {}},
        {"   ", {}},
        // A CR inside a line ends a line for the controller: each part is a line of its own.
        {"G0 X1\rG0 X2", {"G0 X1", "G0 X2"}},
        {"G0 X1 \r \r;c", {"G0 X1"}},
        {"(a\rb) G0 X3", {"G0 X3"}},  // the comment is removed before the line is cut
        // An unclosed `(` comments out the rest of its line (up to a CR, where the controller's
        // line ends too), realtime bytes in it included; a lone `%` tape marker is dropped.
        {"G1 X1 (unclosed ! \xC3\x84", {"G1 X1"}},
        {"G0 X1 (a\rG0 X2 (b", {"G0 X1", "G0 X2"}},
        {"%", {}},
        {" % ", {}},
        {"% (program start)", {}},
        {"((a))", {")"}},
    };
    for (const Case& c : cases) EXPECT_EQ(job_line_pieces(c.line), c.pieces) << c.line;
}

TEST(JobLines, PreparationRewritesLinesAndRefusesUnsafeOnes) {
    struct Case {
        Lines lines;
        std::optional<std::string> refusal;  // the error message, when refused
        Lines prepared;
    };
    const std::string longest(126, 'X');  // with its line feed, exactly the buffer
    const Case cases[] = {
        {{"G0 X1 (a)", "", "(c)", "%", "G0 X2\rG0 X3 ; t", "G1 (?!~)", longest},
         std::nullopt,
         {"G0 X1", "", "", "", "G0 X2\rG0 X3", "G1", longest}},
        {{"G0 X1", "(fine) G0 X2 !"},
         "line 2 holds the byte '!' (0x21), the feed-hold realtime command, which GRBL acts on "
         "wherever it appears",
         {}},
        {{"G0 X1?"}, "line 1 holds the byte '?' (0x3F), the status-query realtime command, "
                     "which GRBL acts on wherever it appears", {}},
        {{"", "M3 S1~"}, "line 2 holds the byte '~' (0x7E), the cycle-start realtime command, "
                         "which GRBL acts on wherever it appears", {}},
        {{"G0 X1\x18"}, "line 1 holds the byte 0x18, the soft-reset realtime command, which "
                        "GRBL acts on wherever it appears", {}},
        {{"(\xC3\x84)", "G0 X\xC3\x84"}, "line 2 holds the byte 0xC3, a non-ASCII byte that GRBL "
                                         "reads as a realtime command wherever it appears", {}},
        {{"G0", "G0 X1\r" + longest + "Y"},
         "line 2 is 128 bytes long with its line feed; the controller's receive buffer holds 127",
         {}},
    };
    for (const Case& c : cases) {
        Lines lines = c.lines;
        const std::optional<SessionError> refused = prepare_job_lines(lines, 127);
        if (c.refusal) {
            EXPECT_EQ(refused, SessionError::invalid_input(*c.refusal)) << c.lines.back();
        } else {
            EXPECT_EQ(refused, std::nullopt);
            EXPECT_EQ(lines, c.prepared);
            // Streaming a prepared line yields its pieces again.
            for (std::size_t i = 0; i < lines.size(); ++i)
                EXPECT_EQ(job_line_pieces(lines[i]), job_line_pieces(c.lines[i])) << i;
        }
    }
}

TEST(JobStall, TimeOutPerLine) {
    SessionConfig cfg;  // min 5, max 120, factor 3, default 30
    const std::vector<double> est = {2.5, 0.5, 100.0, 0.0, std::nan(""), -4.0};
    struct Case {
        std::optional<std::uint64_t> op;
        double seconds;
    };
    const Case cases[] = {
        {0, 7.5}, {1, 5.0}, {2, 120.0}, {3, 5.0}, {4, 0.0},  // NaN: no wait
        {5, 5.0}, {6, 30.0}, {std::nullopt, 30.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stall_timeout(cfg, c.op, est), async::to_duration(c.seconds))
            << (c.op ? static_cast<int>(*c.op) : -1);
}

struct Bench {
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<InstantDevice> device = std::make_shared<InstantDevice>();
    std::shared_ptr<SessionShared> core;

    explicit Bench(asio::any_io_executor ex) {
        SessionConfig cfg;
        cfg.safety_shutdown_delay = 0.01;
        cfg.stall_timeout_default = 0.3;
        cfg.poll_response_interval = 0.01;
        core = std::make_shared<SessionShared>(ex, cfg, Dialect{}, events, device);
    }

    asio::awaitable<void> connect() {
        co_await core->connect();
        while (core->connection_status() != ConnectionStatus::Connected)
            co_await async::sleep(1ms);
    }
};

// A job as a task body; the tests that care check run_job's result themselves.
asio::awaitable<void> job_task(std::shared_ptr<SessionShared> core, std::string gcode) {
    (void)co_await run_job(std::move(core), std::move(gcode), {}, {});
}

std::string program(int from, int n) {
    std::string g;
    for (int i = from; i < from + n; ++i) g += "G1 X" + std::to_string(i) + " (c)\r\n";
    return g;
}

TEST(JobStream, EveryLineOnceInOrderWithProgress) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        const auto start = b.device->lines().size();
        OpLineMap ops;
        for (std::uint64_t i = 0; i < 3000; ++i) ops[i] = i / 2;
        b.events->take();
        (void)co_await run_job(b.core, program(0, 3000) + "G0 X9\rG0 X10\n", ops, {});

        const auto lines = b.device->lines();
        std::vector<std::string> want;
        for (int i = 0; i < 3000; ++i) want.push_back("G1 X" + std::to_string(i));
        want.push_back("G0 X9");
        want.push_back("G0 X10");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + start, lines.end()), want);

        std::vector<std::string> expected;
        for (int i = 0; i < 1500; ++i) expected.push_back("done " + std::to_string(i));
        expected.push_back("job_finished");
        std::vector<std::string> seen;
        for (auto& e : b.events->take())
            if (e.starts_with("done ") || e == "job_finished") seen.push_back(e);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(b.core->flow.pending_count(), 0u);
        EXPECT_FALSE(b.core->job_active.load());
        co_await b.core->disconnect();
    });
}

// A program whose reads fail from the `fail_from`-th open on, after `good` lines (a file that
// becomes unreadable once the first pass is over).
class FailingProgram final : public ProgramSource {
public:
    FailingProgram(std::string text, int fail_from, std::size_t good)
        : text_(std::move(text)), fail_from_(fail_from), good_(good) {}
    std::unique_ptr<LineReader> open() const override {
        struct Reader final : LineReader {
            std::unique_ptr<LineReader> lines;
            std::optional<std::size_t> left;
            bool next(std::string_view& line) override {
                if (left && (*left)-- == 0) throw ProgramReadError("input/output error");
                return lines->next(line);
            }
        };
        auto reader = std::make_unique<Reader>();
        reader->lines = text_program(JobText::copy_of(text_))->open();
        if (++opened_ >= fail_from_) reader->left = good_;
        return reader;
    }

private:
    std::string text_;
    int fail_from_;
    std::size_t good_;
    mutable int opened_ = 0;
};

TEST(JobStream, AProgramFromASourceReportsEachLineAndFailsOnAReadError) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        b.events->take();
        // Every line is its own operation; the comment and blank lines after a written line
        // are done with it, the leading comment with the first written line.
        const std::string text = "(start)\nG0 X1\n(c)\n\nG0 X2\n(end)\n";
        auto finished = co_await run_program_job(b.core, text_program(JobText::copy_of(text)));
        EXPECT_TRUE(finished.has_value() && (*finished)->finished());
        std::vector<std::string> seen;
        for (auto& e : b.events->take())
            if (e.starts_with("done ") || e == "job_finished") seen.push_back(e);
        EXPECT_EQ(seen, (std::vector<std::string>{"done 0", "done 1", "done 2", "done 3",
                                                  "done 4", "done 5", "job_finished"}));

        // The file reads in the first pass, then fails while the job streams line 4: the three
        // lines before it are written, and the job fails (and is cancelled) with the read error.
        const auto start = b.device->lines().size();
        auto failing = std::make_shared<const FailingProgram>(program(0, 6), 2, 3);
        auto failed = co_await run_program_job(b.core, failing);
        EXPECT_TRUE(failed.has_value());
        if (!failed) co_return;
        EXPECT_EQ((*failed)->ending, JobOutcome::Ending::Failed);
        EXPECT_EQ((*failed)->reason, "fault");
        EXPECT_NE((*failed)->message.find("line 4: input/output error"), std::string::npos)
            << (*failed)->message;
        const auto lines = b.device->lines();
        std::vector<std::string> written(lines.begin() + start, lines.end());
        written.resize(std::min<std::size_t>(written.size(), 3));
        EXPECT_EQ(written, (std::vector<std::string>{"G1 X0", "G1 X1", "G1 X2"}));
        co_await b.core->disconnect();
    });
}

TEST(JobStream, LinesThatFitGoOutTogether) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        // Five lines of 41 bytes with their line feeds: three fit into the 128-byte buffer.
        std::string gcode;
        for (int i = 0; i < 5; ++i) gcode += "G1 X" + std::to_string(i) + std::string(35, '0') + "\n";
        (void)co_await run_job(b.core, gcode, {}, {});

        const std::vector<std::size_t> batches = b.device->batches();
        EXPECT_EQ(batches.empty() ? 0u : batches.front(), 3u);
        EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), std::size_t{0}), 5u);
        for (std::size_t n : batches) EXPECT_LE(n, 3u);
        co_await b.core->disconnect();
    });
}

TEST(JobStream, ProgressAndEndingEvents) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        b.events->take();
        // Lines 0..7; line 1 is a comment only (operation 1 has no line of its own), and so is
        // the last operation, made of a comment and a tape marker.
        OpLineMap ops;
        ops[1] = 1;
        ops[2] = 2;
        ops[5] = 4;
        ops[6] = 6;
        ops[7] = 6;
        const auto done =
            co_await run_job(b.core, "G0 X0\n(c)\nG0 X2\nG0 X3\n\nG0 X5\n(end)\n%\n", ops, {});
        EXPECT_TRUE(done.has_value());
        std::vector<std::string> seen;
        for (auto& e : b.events->take())
            if (e.starts_with("done ") || e == "job_finished") seen.push_back(e);
        EXPECT_EQ(seen, (std::vector<std::string>{"done 0", "done 1", "done 2", "done 3",
                                                  "done 4", "done 5", "done 6", "job_finished"}));
        co_await b.core->disconnect();
    });
}

TEST(JobStream, ARefusedProgramWritesNothingAndChangesNothing) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        const auto before = b.device->lines();
        b.events->take();
        OpLineMap ops;
        ops[0] = 0;
        const auto refused = co_await run_job(b.core, "G0 X1\nG0 X2 !\n", ops, {});
        EXPECT_EQ(refused.has_value() ? std::string("accepted") : refused.error().message,
                  "line 2 holds the byte '!' (0x21), the feed-hold realtime command, which GRBL "
                  "acts on wherever it appears");
        const std::string too_long = "G1 X" + std::string(200, '1') + "\n";
        const auto raw = co_await run_raw(b.core, "?\n" + too_long);
        EXPECT_FALSE(raw.has_value());
        EXPECT_EQ(b.device->lines(), before);
        EXPECT_EQ(b.events->take(), std::vector<std::string>{});
        EXPECT_FALSE(b.core->job_active.load());
        co_await b.core->disconnect();
    });
}

TEST(JobStream, CancelMidJobSendsNothingButSafetyCommandsAfterTheReset) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        auto job = async::Task::spawn(ex, job_task(b.core, program(0, 200000)));
        while (b.device->line_count.load() < 2000) co_await async::sleep(1ms);
        auto cancelled = co_await cancel(*b.core, false);
        EXPECT_TRUE(cancelled.has_value());
        co_await job.join();

        const auto lines = b.device->lines();
        // The cancel's reset is the last one (the connection began with one of its own).
        auto reset = std::find(lines.rbegin(), lines.rend(), std::string("<reset>"));
        EXPECT_NE(reset, lines.rend());
        if (reset != lines.rend()) {
            EXPECT_EQ(std::vector<std::string>(reset.base(), lines.end()),
                      std::vector<std::string>{"M5"});
        }
        auto events = b.events->take();
        EXPECT_EQ(std::count(events.begin(), events.end(), "job_finished"), 1);
        EXPECT_FALSE(b.core->job_active.load());
        // Only the safety command is left to be acknowledged.
        const DrainResult drained = co_await b.core->flow.wait_for_drain(std::chrono::seconds(5));
        EXPECT_EQ(drained, DrainResult::Drained);
        co_await b.core->disconnect();
    });
}

TEST(JobStream, JobsStartedTogetherRunOneAfterTheOther) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        const auto start = b.device->lines().size();
        auto first = async::Task::spawn(ex, job_task(b.core, program(0, 5000)));
        auto second = async::Task::spawn(ex, job_task(b.core, program(5000, 5000)));
        co_await first.join();
        co_await second.join();
        const auto lines = b.device->lines();
        // Whichever started first, its lines all precede the other's.
        const bool a_first = lines.size() > start && lines[start] == "G1 X0";
        std::vector<std::string> want;
        for (int i = 0; i < 10000; ++i)
            want.push_back("G1 X" + std::to_string(a_first ? i : (i + 5000) % 10000));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + start, lines.end()), want);
        auto events = b.events->take();
        EXPECT_EQ(std::count(events.begin(), events.end(), "job_finished"), 2);
        co_await b.core->disconnect();
    });
}

TEST(JobStream, UnpluggedLinkEndsTheJobWithTheConnectionError) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Bench b(ex);
        co_await b.connect();
        b.device->answer.store(false);  // the job fills the buffer and waits for space
        auto job = async::Task::spawn(ex, job_task(b.core, program(0, 100)));
        // Unplug only once the job waits for space (a write that fails on the way reports the
        // transport's own message instead).
        while (!b.core->flow.would_overflow(8)) co_await async::sleep(1ms);
        co_await async::sleep(20ms);
        b.device->unplug();
        co_await job.join();
        const DeviceState st = b.core->state();
        EXPECT_EQ(st.error, (DeviceError{-1, "Job Error",
                                         "Serial transport disconnected during job."}));
        auto events = b.events->take();
        EXPECT_EQ(std::count(events.begin(), events.end(), "job_finished"), 0);
        co_await b.core->disconnect();
    });
}

}  // namespace
