// The session's handling of device output, without I/O: chunks go straight into
// dispatch_incoming and the test checks state, commands and events.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grbl/session/shared.hpp"
#include "grbl/transport/mock.hpp"
#include "session_fixture.hpp"

using namespace quillrace::grbl;
using quillrace::testing::RecordingEvents;
using quillrace::testing::make_session;

namespace {

struct Dispatch : ::testing::Test {
    asio::io_context ctx;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<SessionShared> s;

    void SetUp() override { s = make_session(ctx.get_executor(), {}, events).core; }

    // Makes `cmd` the current queued command, as the command queue loop does.
    CommandPtr make_current(const std::string& text) {
        auto cmd = std::make_shared<CommandResponse>(text);
        s->set_queued_command(cmd);
        return cmd;
    }
};

TEST_F(Dispatch, LinesAreAttachedBeforeTheAcknowledgementCompletesTheCommand) {
    auto cmd = make_current("$$");
    // The framer finds the "ok" first; the lines must still come first in the answer.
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
    s->dispatch_incoming("error:22\r\n");
    ASSERT_TRUE(s->job_error());
    EXPECT_EQ(s->job_error()->message, "GRBL error: error:22");
    s->dispatch_incoming("ALARM:1\r\n");
    EXPECT_EQ(*s->job_error(), SessionError::device("GRBL ALARM: ALARM:1"));
    EXPECT_EQ(s->state().error->code, 22);  // the stored device error stays the first one
}

TEST_F(Dispatch, AlarmOutsideAJobOnlyUpdatesStateAndDoesNotCompleteTheCommand) {
    auto cmd = make_current("G38.2 Z-5 F10");
    s->dispatch_incoming("ALARM:4\r\n");
    EXPECT_FALSE(cmd->done.is_complete());
    EXPECT_EQ(cmd->lines(), (Lines{"ALARM:4"}));
    EXPECT_EQ(s->state().error->code, 4);
    EXPECT_EQ(events->take(), (std::vector<std::string>{
                                  "state_changed error=4", "command_status_changed ERROR ALARM:4"}));
    EXPECT_FALSE(s->job_error());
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
