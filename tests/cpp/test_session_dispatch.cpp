// The session's handling of device output, without I/O: chunks go straight into
// dispatch_incoming and the test checks state, commands and events.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async_harness.hpp"
#include "grbl/session/job.hpp"
#include "grbl/session/shared.hpp"
#include "grbl/transport/mock.hpp"
#include "session_fixture.hpp"

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using quillrace::testing::RecordingEvents;
using quillrace::testing::make_session;

namespace {

struct Dispatch : ::testing::Test {
    asio::io_context ctx;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<SessionShared> s;

    void SetUp() override { s = make_session(ctx.get_executor(), {}, events).core; }

    // A command whose line has been written, as the command paths do.
    CommandPtr make_current(const std::string& text) {
        auto cmd = std::make_shared<CommandResponse>(text);
        s->flow.register_sent(text, text.size() + 1, std::nullopt, cmd);
        return cmd;
    }
    // A job line (or another line nobody waits for) that has been written.
    void job_line(const std::string& text) { s->flow.register_sent(text, text.size() + 1); }
};

TEST_F(Dispatch, LinesAreAttachedBeforeTheAcknowledgementCompletesTheCommand) {
    auto cmd = make_current("$$");
    s->dispatch_incoming("$0=10\r\n$1=25\r\nok\r\n");
    EXPECT_TRUE(cmd->done.is_complete());
    EXPECT_EQ(cmd->lines(), (Lines{"$0=10", "$1=25", "ok"}));
    EXPECT_EQ(events->take(), (std::vector<std::string>{"command_status_changed IDLE -"}));
    EXPECT_EQ(s->response_counter.load(), 1u);
}

TEST_F(Dispatch, ErrorIsDataAndTheFirstDeviceErrorWins) {
    auto cmd = make_current("G1 X");
    s->dispatch_incoming("error:20\r\n");
    EXPECT_TRUE(cmd->done.is_complete());
    EXPECT_EQ(cmd->lines(), (Lines{"error:20"}));
    ASSERT_TRUE(s->state().error);
    EXPECT_EQ(s->state().error->code, 20);
    EXPECT_EQ(events->take(), (std::vector<std::string>{
                                  "state_changed error=20", "command_status_changed ERROR error:20"}));

    auto second = make_current("G0");
    s->dispatch_incoming("error:9\r\n");
    EXPECT_EQ(s->state().error->code, 20);
    EXPECT_EQ(second->lines(), (Lines{"error:9"}));
    EXPECT_EQ(events->take(), (std::vector<std::string>{"command_status_changed ERROR error:9"}));
    EXPECT_FALSE(s->job_error());  // no job: nothing to halt
}

// An error that answers no line of ours (GRBL 1.1h greets with "error:7" when it had to restore
// its settings) is the controller's news, not the state of anything we asked.
TEST_F(Dispatch, AnErrorAnsweringNoLineIsNotKeptAsTheDeviceError) {
    s->dispatch_incoming("error:7\r\n");
    EXPECT_FALSE(s->state().error);
    EXPECT_EQ(events->take(), (std::vector<std::string>{}));
    auto cmd = make_current("G1 X");
    s->dispatch_incoming("error:20\r\n");
    EXPECT_EQ(cmd->lines(), (Lines{"error:20"}));
    ASSERT_TRUE(s->state().error);
    EXPECT_EQ(s->state().error->code, 20);
}

// Each case: the lines written, oldest first ("job:" marks a job line, "gone:" a command whose
// caller gave up before any answer came, anything else a command someone waits for), whether a
// job runs, the chunks the controller then sends, and afterwards each command's answer (none:
// not ended) and whether the job was halted.
struct AttributionCase {
    const char* name;
    std::vector<std::string> written;
    bool job;
    std::vector<std::string> chunks;
    std::vector<std::optional<Lines>> answers;
    bool job_halted;
};

class Attribution : public Dispatch, public ::testing::WithParamInterface<AttributionCase> {};

TEST_P(Attribution, EveryAnswerGoesToTheCommandWhoseLineItAcknowledges) {
    const AttributionCase& c = GetParam();
    s->job_active.store(c.job);
    std::vector<CommandPtr> commands;
    for (const std::string& w : c.written) {
        if (w.starts_with("job:")) {
            job_line(w.substr(4));
        } else if (w.starts_with("gone:")) {
            commands.push_back(make_current(w.substr(5)));
            commands.back()->abandon();
        } else {
            commands.push_back(make_current(w));
        }
    }
    for (const std::string& chunk : c.chunks) s->dispatch_incoming(chunk);
    std::vector<std::optional<Lines>> answers;
    for (const CommandPtr& cmd : commands)
        answers.push_back(cmd->done.is_complete() ? std::optional(cmd->lines()) : std::nullopt);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(s->job_error().has_value(), c.job_halted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Attribution,
    ::testing::Values(
        AttributionCase{"query_between_job_lines",
                        {"job:G1 X1", "$G", "job:G1 X2"}, true,
                        {"ok\r\n", "[GC:G0 G54 G17]\r\nok\r\n", "ok\r\n"},
                        {Lines{"[GC:G0 G54 G17]", "ok"}}, false},
        AttributionCase{"a_commands_own_error_does_not_halt_the_job",
                        {"job:G1 X1", "$$", "job:G1 X2"}, true,
                        {"ok\r\nerror:8\r\n", "ok\r\n"},
                        {Lines{"error:8"}}, false},
        AttributionCase{"a_job_lines_error_is_the_jobs",
                        {"job:G1 X", "$G"}, true,
                        {"error:2\r\n"},
                        {std::nullopt}, true},
        AttributionCase{"several_answers_in_one_chunk",
                        {"$G", "$#"}, false,
                        {"[GC:G0 G54]\r\nok\r\n[G54:1.000,2.000,0.000]\r\nok\r\n"},
                        {Lines{"[GC:G0 G54]", "ok"}, Lines{"[G54:1.000,2.000,0.000]", "ok"}},
                        false},
        AttributionCase{"a_late_answer_is_consumed_not_passed_on",
                        {"gone:$I", "$G"}, false,
                        {"[VER:1.1h.20190830:]\r\nok\r\n", "[GC:G0 G54]\r\nok\r\n"},
                        {Lines{}, Lines{"[GC:G0 G54]", "ok"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, BannerFailsTheCommandsTheControllerDiscardedAndHaltsTheJob) {
    s->job_active.store(true);
    job_line("G1 X5 F100");
    auto offset = make_current("G10 L2 P1 X0");
    const std::uint64_t resets = s->controller_resets.load();
    s->dispatch_incoming("ALARM:3\r\n\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
    ASSERT_TRUE(offset->done.is_complete());
    auto outcome = offset->outcome();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              SessionError::device("'G10 L2 P1 X0' failed: the controller reset before answering it"));
    EXPECT_EQ(s->flow.pending_count(), 0u);
    EXPECT_EQ(s->flow.in_flight_bytes(), 0u);
    EXPECT_EQ(s->controller_resets.load(), resets + 1);
    EXPECT_TRUE(s->job_error());
    // What comes after the reset answers lines written after it.
    auto next = make_current("$X");
    s->dispatch_incoming("[MSG:Caution: Unlocked]\r\nok\r\n");
    EXPECT_EQ(next->lines(), (Lines{"[MSG:Caution: Unlocked]", "ok"}));
}

TEST(DispatchReset, WaitingForTheNextResetWakesOnTheBanner) {
    quillrace::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto core = make_session(ex, {}, std::make_shared<RecordingEvents>()).core;
        const std::uint64_t seen = core->controller_resets.load();
        EXPECT_FALSE(co_await core->wait_for_reset(seen, 1ms));
        async::Task waiter = async::Task::spawn(
            ex, [](std::shared_ptr<SessionShared> s, std::uint64_t n) -> asio::awaitable<void> {
                EXPECT_TRUE(co_await s->wait_for_reset(n, 10s));
            }(core, seen));
        core->dispatch_incoming("Grbl 1.1h ['$' for help]\r\n");
        co_await waiter.join();
        EXPECT_TRUE(co_await core->wait_for_reset(seen, 0ms));
    });
}

TEST_F(Dispatch, StartupLineEchoAcknowledgesNothingAndLeavesTheNextLineWhole) {
    auto cmd = make_current("$G");
    s->dispatch_incoming(">G21:ok\r\n<Idle|MPos:1.000,2.000,3.000|FS:0,0>\r\n");
    EXPECT_FALSE(cmd->done.is_complete());
    EXPECT_EQ(s->flow.pending_count(), 1u);
    EXPECT_EQ(s->state().status, DeviceStatus::Idle);
    EXPECT_EQ(s->state().machine_pos[0], 1.0);
}

TEST_F(Dispatch, AJobStartKeepsCountingWhatTheControllerStillHolds) {
    auto slow = make_current("G4 P8");
    slow->abandon();
    start_job(*s);
    EXPECT_EQ(s->flow.in_flight_bytes(), 6u);
    job_line("G1 X1");
    s->dispatch_incoming("ok\r\n");  // the dwell's late answer frees the dwell's bytes only
    EXPECT_EQ(s->flow.pending_snapshot().front().text, "G1 X1");
    EXPECT_EQ(s->flow.in_flight_bytes(), 6u);
}

TEST_F(Dispatch, JobProgressFiresEveryIndexUpToTheAcknowledgedOne) {
    s->job_active.store(true);
    s->set_last_fired_op_index(2);
    s->flow.register_sent("G1 X1", 6, 3);
    s->flow.register_sent("G1 X2", 6, 5);
    s->dispatch_incoming("ok\r\n");
    s->dispatch_incoming("ok\r\n");
    EXPECT_EQ(events->take(), (std::vector<std::string>{"done 3", "done 4", "done 5"}));
    EXPECT_EQ(s->last_fired_op_index(), 5);
    EXPECT_EQ(s->flow.in_flight_bytes(), 0u);
}

TEST_F(Dispatch, ErrorsAndAlarmsDuringAJobHaltIt) {
    s->job_active.store(true);
    job_line("G1 X");
    s->dispatch_incoming("error:22\r\n");
    ASSERT_TRUE(s->job_error());
    EXPECT_EQ(s->job_error()->message, "GRBL error: error:22");
    s->dispatch_incoming("ALARM:1\r\n");
    EXPECT_EQ(*s->job_error(), SessionError::device("GRBL ALARM: ALARM:1"));
    // An alarm is the machine's present condition: it replaces a stored error. A later error
    // does not replace what is stored.
    EXPECT_EQ(s->state().error->code, 1);
    EXPECT_EQ(s->state().error->title, "Hard Limit");
    s->dispatch_incoming("error:9\r\n");
    EXPECT_EQ(s->state().error->code, 1);
}

// The job's fault names the line the error answered (the pending line released for it), and
// the count of acknowledged lines stops at it: a command's "ok" in between counts for nothing,
// and neither do the "ok"s of lines after the refused one, nor those of another job.
TEST_F(Dispatch, AJobErrorNamesTheLineItAnsweredAndEndsTheCount) {
    auto acks = std::make_shared<JobAcks>(7);
    s->track_job_acks(acks);
    s->job_active.store(true);
    auto line = [&](std::uint64_t job, std::uint64_t n, bool ends = true) {
        s->flow.register_sent("G1 X1", 6, std::nullopt, nullptr, JobLineRef{job, n, ends});
    };
    line(7, 1);
    line(7, 3, false);  // line 3 is written as two pieces
    line(7, 3);
    auto cmd = make_current("$G");
    line(7, 4);
    line(7, 5);
    line(6, 9);  // a line of an earlier job
    s->dispatch_incoming("ok\r\nok\r\n");
    EXPECT_EQ(acks->through.load(), 1u);  // line 3 only half acknowledged
    s->dispatch_incoming("ok\r\nok\r\nerror:20\r\nok\r\nok\r\n");
    EXPECT_TRUE(cmd->done.is_complete());
    EXPECT_EQ(acks->through.load(), 3u);
    const std::optional<JobFault> fault = s->take_job_fault();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->reason, JobStop::Error);
    EXPECT_EQ(fault->line, std::optional<std::uint64_t>(4));
    ASSERT_TRUE(fault->device_error);
    EXPECT_EQ(fault->device_error->code, 20);
    EXPECT_FALSE(fault->after_cancel);
}

TEST_F(Dispatch, AlarmOutsideAJobEndsTheAnswerOfTheCommandItInterrupted) {
    auto cmd = make_current("G38.2 Z-5 F10");
    s->dispatch_incoming("ALARM:4\r\n");
    EXPECT_TRUE(cmd->done.is_complete());
    EXPECT_EQ(cmd->lines(), (Lines{"ALARM:4"}));
    EXPECT_EQ(s->state().error->code, 4);
    EXPECT_EQ(events->take(), (std::vector<std::string>{
                                  "state_changed error=4", "command_status_changed ERROR ALARM:4"}));
    EXPECT_FALSE(s->job_error());
    // Its line stays counted until the controller answers it or resets.
    EXPECT_EQ(s->flow.pending_count(), 1u);
    s->dispatch_incoming("ok\r\n");
    EXPECT_EQ(cmd->lines(), (Lines{"ALARM:4"}));
    EXPECT_EQ(s->flow.pending_count(), 0u);
}

// The free byte count tells the buffer's size only when the controller holds nothing of ours.
TEST_F(Dispatch, BufferFieldIsNoSizeWhileLinesArePending) {
    job_line("G4 P12");  // GRBL is Idle while it dwells, with lines waiting behind the dwell
    s->dispatch_incoming("<Idle|MPos:0.000,0.000,0.000|Bf:15,8|FS:0,0>\r\n");
    // A report framed before the acknowledgement in the same chunk was made while it was pending.
    s->dispatch_incoming("<Idle|MPos:0.000,0.000,0.000|Bf:15,100|FS:0,0>\r\nok\r\n");
    EXPECT_EQ(s->flow.rx_buffer_size(), 127u);
    s->dispatch_incoming("[OPT:V,15,128]\r\n");
    EXPECT_EQ(s->flow.rx_buffer_size(), 128u);
    auto seen = events->take();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& e) { return e.starts_with("config_changed"); }),
              1);  // the option report's
}

// The option report states the buffer's size; what an empty buffer reports free is what fits.
// grblHAL states 1024 bytes and holds 1023 (a 1024th byte is lost), in whichever order the
// handshake's report and the build-info answer arrive.
TEST_F(Dispatch, StreamingSizeIsTheSmallerOfTheOptionReportAndAnEmptyBuffer) {
    const std::string idle_empty = "<Idle|MPos:0.000,0.000,0.000|Bf:100,1023|FS:0,0|TLR:0>\r\n";
    s->dispatch_incoming(idle_empty);
    s->dispatch_incoming("[OPT:VNML+,100,1024,3,0]\r\n");
    EXPECT_EQ(s->flow.rx_buffer_size(), 1023u);

    auto other = make_session(ctx.get_executor(), SessionConfig{}, events).core;
    other->dispatch_incoming("[OPT:VNML+,100,1024,3,0]\r\n");
    EXPECT_EQ(other->flow.rx_buffer_size(), 1024u);
    other->dispatch_incoming(idle_empty);
    EXPECT_EQ(other->flow.rx_buffer_size(), 1023u);
    // A larger free count than the stated size does not raise it.
    other->dispatch_incoming("<Idle|MPos:0.000,0.000,0.000|Bf:100,2000|FS:0,0>\r\n");
    EXPECT_EQ(other->flow.rx_buffer_size(), 1023u);
    std::vector<std::string> sizes;
    for (const std::string& e : events->take())
        if (e.starts_with("config_changed")) sizes.push_back(e);
    EXPECT_EQ(sizes.back(), "config_changed rx_buffer_size 1023");

    // Connected to a machine still running another host's job: nothing of ours is in its
    // buffer, so its free bytes tell all the same.
    auto busy = make_session(ctx.get_executor(), SessionConfig{}, events).core;
    busy->dispatch_incoming("<Run|MPos:1.000,0.000,0.000|Bf:0,1023|FS:6000,0>\r\n");
    busy->dispatch_incoming("[OPT:VNML+,100,1024,3,0]\r\n");
    EXPECT_EQ(busy->flow.rx_buffer_size(), 1023u);
}

TEST_F(Dispatch, IdleBufferFieldTeachesTheReceiveBufferSizeOnce) {
    s->dispatch_incoming("<Idle|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0>\r\n");
    EXPECT_EQ(s->flow.rx_buffer_size(), 128u);
    auto first = events->take();
    EXPECT_EQ(first.front(), "config_changed rx_buffer_size 128");
    s->dispatch_incoming("<Idle|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0>\r\n");
    EXPECT_TRUE(events->take().empty());
    EXPECT_TRUE(s->device_responded.is_complete());
    EXPECT_EQ(s->response_counter.load(), 2u);
}

struct StatusCase {
    bool job_active;
    bool hold_requested;
    const char* report;
    DeviceStatus stored;
};

// Names each case by its report and flags, so the test names stay the same from run to run.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.report << (c.job_active ? " job" : "") << (c.hold_requested ? " hold" : "");
}

class StatusAdjustment : public Dispatch, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusAdjustment, StoredStatusFollowsTheSessionFlags) {
    const StatusCase& c = GetParam();
    s->job_active.store(c.job_active);
    s->hold_requested.store(c.hold_requested);
    s->dispatch_incoming(std::string(c.report) + "\r\n");
    EXPECT_EQ(s->state().status, c.stored);
    EXPECT_EQ(s->last_polled_status(), c.stored == DeviceStatus::Alarm ? DeviceStatus::Alarm
                                                                         : DeviceStatus::Idle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAdjustment,
    ::testing::Values(StatusCase{false, false, "<Idle|MPos:0,0,0>", DeviceStatus::Idle},
                      StatusCase{true, false, "<Idle|MPos:0,0,0>", DeviceStatus::Run},
                      StatusCase{true, true, "<Idle|MPos:0,0,0>", DeviceStatus::Hold},
                      StatusCase{false, true, "<Alarm|MPos:0,0,0>", DeviceStatus::Alarm}));

TEST_F(Dispatch, FragmentsOfStatusReportsAreIgnored) {
    auto cmd = make_current("?");
    s->dispatch_incoming("<Idle|MPos:0.000,0.000\r\nle|MPos:1.000,2.000,3.000|FS:0,0>\r\n");
    EXPECT_EQ(s->response_counter.load(), 0u);
    EXPECT_FALSE(s->device_responded.is_complete());
    EXPECT_TRUE(cmd->lines().empty());
    EXPECT_EQ(s->state().status, DeviceStatus::Unknown);
}

TEST_F(Dispatch, OptionReportIsCachedButTheOverrideWins) {
    SessionConfig cfg;
    cfg.rx_buffer_size_override = 256;
    auto over = make_session(ctx.get_executor(), cfg, events).core;
    over->flow.set_rx_buffer_size(256);
    over->dispatch_incoming("[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\n");
    EXPECT_EQ(over->flow.rx_buffer_size(), 256u);
    EXPECT_EQ(events->take(), (std::vector<std::string>{"config_changed rx_buffer_size 128"}));

    s->dispatch_incoming("[OPT:V,15,100]\r\n");
    EXPECT_EQ(s->flow.rx_buffer_size(), 100u);
}

TEST_F(Dispatch, WelcomeBannerCountsAsAResponse) {
    s->dispatch_incoming("\r\nGrbl 1.1h ['$' for help]\r\n");
    EXPECT_TRUE(s->device_responded.is_complete());
    EXPECT_EQ(s->response_counter.load(), 0u);
    EXPECT_EQ(s->controller_resets.load(), 1u);
}

TEST_F(Dispatch, CachedSizeIsAppliedAtCreation) {
    SessionConfig cfg;
    cfg.cached_rx_buffer_size = 1024;
    EXPECT_EQ(make_session(ctx.get_executor(), cfg, events).core->flow.rx_buffer_size(), 1024u);
    EXPECT_EQ(s->flow.rx_buffer_size(), 127u);
}

TEST(SessionConfigClamp, StallTimeoutBoundsAreAlwaysDefined) {
    const double nan = std::nan("");
    SessionConfig c;
    EXPECT_EQ(c.clamp_stall_timeout(7.5), 7.5);
    EXPECT_EQ(c.clamp_stall_timeout(0.0), 5.0);
    EXPECT_EQ(c.clamp_stall_timeout(300.0), 120.0);
    EXPECT_TRUE(std::isnan(c.clamp_stall_timeout(nan)));
    c.stall_timeout_min = 50.0;
    c.stall_timeout_max = 10.0;  // inverted: the upper bound wins
    EXPECT_EQ(c.clamp_stall_timeout(1.0), 10.0);
    EXPECT_EQ(c.clamp_stall_timeout(30.0), 10.0);
    c.stall_timeout_min = nan;  // a NaN bound leaves its side open
    c.stall_timeout_max = 20.0;
    EXPECT_EQ(c.clamp_stall_timeout(1.0), 1.0);
    EXPECT_EQ(c.clamp_stall_timeout(25.0), 20.0);
}

}  // namespace
