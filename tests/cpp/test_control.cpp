// Machine control: the control fields of status reports, the override step planner, and the
// exact bytes each control operation writes to a scripted controller.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async_harness.hpp"
#include "grbl/parser/errors.hpp"
#include "grbl/parser/overrides.hpp"
#include "grbl/session/control.hpp"
#include "grbl/session/machine_ops.hpp"
#include "session_fixture.hpp"

// GCC 12 inlines Asio's coroutine-frame allocator into coroutine ramps and then reports the
// (matching) frame operator delete as mismatched; a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

using namespace quillrace;
using namespace quillrace::grbl;
using quillrace::testing::RecordingEvents;
using quillrace::testing::play;
using quillrace::testing::run_async;
using quillrace::testing::until;
using parser::OverrideValues;

// ---- control fields of a report -------------------------------------------------------------

TEST(ControlFields, ReadFromReports) {
    using parser::parse_control_fields;
    using S = std::optional<std::string>;
    using O = std::optional<OverrideValues>;
    struct Case {
        const char* report;
        O overrides;
        S pins;
        S accessories;
    };
    const Case cases[] = {
        // No Ov: nothing about overrides or accessories; no Pn: no pin triggered.
        {"<Idle|MPos:0,0,0|FS:0,0>", O(), S(""), S()},
        // Ov: without A: says every accessory is off.
        {"<Run|MPos:0,0,0|Ov:120,50,80>", O({120, 50, 80}), S(""), S("")},
        {"<Hold:0|MPos:0,0,0|Pn:XP|Ov:100,100,100|A:SFM>", O({100, 100, 100}), S("XP"), S("SFM")},
        // A later field of the same kind wins; empty pieces are skipped.
        {"<Idle||Pn:X|Pn:Z|Ov:10,25,200>", O({10, 25, 200}), S("Z"), S("")},
        // Unreadable fields are no news.
        {"<Idle|Ov:100,100>", O(), S(""), S()},
        {"<Idle|Ov:100,100,100,100>", O(), S(""), S()},
        {"<Idle|Ov:-1,100,100>", O(), S(""), S()},
        {"<Idle|Ov:256,100,100>", O(), S(""), S()},
        {"<Idle|Pn:x1>", O(), S(), S()},
        // The state word is never a field, even when it looks like one.
        {"<Pn:X|MPos:0,0,0>", O(), S(""), S()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        auto f = parse_control_fields(c.report);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->overrides, c.overrides);
        EXPECT_EQ(f->pins, c.pins);
        EXPECT_EQ(f->accessories, c.accessories);
    }
    for (const char* not_a_report : {"", "<", "Idle|Ov:1,2,3", "<Idle|Ov:1,2,3>\r", "ok"})
        EXPECT_FALSE(parse_control_fields(not_a_report).has_value()) << not_a_report;
}

// ---- override steps ---------------------------------------------------------------------------

namespace {

// The controller's side: each byte applied in turn, every step clamped to the limits.
int apply(std::uint8_t reset, int value, const std::string& bytes) {
    for (unsigned char b : bytes) {
        switch (b - reset) {
        case 0: value = 100; break;
        case 1: value += 10; break;
        case 2: value -= 10; break;
        case 3: value += 1; break;
        case 4: value -= 1; break;
        default: ADD_FAILURE() << "foreign byte " << int(b);
        }
        value = std::clamp(value, 10, 200);
    }
    return value;
}

}  // namespace

TEST(OverrideSteps, EveryTargetIsReachedFromEveryStart) {
    for (auto [kind, reset] : {std::pair{OverrideKind::Feed, std::uint8_t(0x90)},
                               std::pair{OverrideKind::Spindle, std::uint8_t(0x99)}}) {
        for (int target = 10; target <= 200; ++target) {
            ASSERT_FALSE(override_refusal(kind, target));
            // From an unknown value the first byte must be the reset, whatever the controller
            // holds; apply the steps from both ends of the range to prove it.
            const std::string blind = override_steps(kind, std::nullopt, target);
            ASSERT_EQ(std::uint8_t(blind.at(0)), reset);
            EXPECT_EQ(apply(reset, 10, blind), target);
            EXPECT_EQ(apply(reset, 200, blind), target);
            for (int from = 10; from <= 200; ++from) {
                const std::string bytes = override_steps(kind, from, target);
                ASSERT_EQ(apply(reset, from, bytes), target) << from << " -> " << target;
                // Never longer than a reset and the steps from 100, or the walk without it.
                EXPECT_LE(bytes.size(), blind.size()) << from << " -> " << target;
            }
        }
    }
}

TEST(OverrideSteps, ShortestSequences) {
    auto hex = [](const std::string& s) {
        std::string out;
        for (unsigned char b : s) out += fmt::format("{:02X} ", b);
        return out;
    };
    struct Case {
        OverrideKind kind;
        std::optional<int> from;
        int target;
        const char* bytes;
    };
    const Case cases[] = {
        {OverrideKind::Feed, 100, 100, ""},
        {OverrideKind::Feed, 100, 120, "91 91 "},
        {OverrideKind::Feed, 100, 108, "91 94 94 "},        // +10 -1 -1, not eight +1
        {OverrideKind::Feed, 100, 95, "94 94 94 94 94 "},
        {OverrideKind::Feed, 195, 200, "91 "},              // +10 stops at the limit
        {OverrideKind::Feed, 15, 10, "92 "},                // so does -10
        {OverrideKind::Feed, 200, 100, "90 "},              // the reset is a step too
        {OverrideKind::Feed, 180, 101, "90 93 "},
        {OverrideKind::Feed, std::nullopt, 100, "90 "},
        {OverrideKind::Feed, std::nullopt, 90, "90 92 "},
        {OverrideKind::Feed, 250, 100, "90 "},  // outside the limits: treated as unknown
        {OverrideKind::Spindle, 100, 10, "9B 9B 9B 9B 9B 9B 9B 9B 9B "},
        {OverrideKind::Spindle, 50, 51, "9C "},
        {OverrideKind::Spindle, std::nullopt, 110, "99 9A "},
        {OverrideKind::Rapid, 100, 25, "97 "},
        {OverrideKind::Rapid, 25, 50, "96 "},
        {OverrideKind::Rapid, 50, 100, "95 "},
        {OverrideKind::Rapid, 50, 50, ""},
        {OverrideKind::Rapid, std::nullopt, 100, "95 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(override_steps(c.kind, c.from, c.target)), c.bytes)
            << c.from.value_or(-1) << " -> " << c.target;
}

TEST(OverrideSteps, UnreachableTargetsAreRefused) {
    for (std::int64_t v : {0, 9, 201, -100, 1000}) {
        EXPECT_TRUE(override_refusal(OverrideKind::Feed, v)) << v;
        EXPECT_TRUE(override_refusal(OverrideKind::Spindle, v)) << v;
    }
    for (std::int64_t v : {0, 10, 24, 26, 75, 99, 101, 200})
        EXPECT_TRUE(override_refusal(OverrideKind::Rapid, v)) << v;
    for (std::int64_t v : {25, 50, 100}) EXPECT_FALSE(override_refusal(OverrideKind::Rapid, v));
}

// ---- operations against a scripted controller -------------------------------------------------

namespace {

// Answers "?" with a report built from `state` and `fields`, lines the way the controller does
// (check mode, unlock, jogs), and the soft reset with its banner. Lines holding "Q" are rejected
// in check mode. Override bytes act as in GRBL's realtime handler, one pass per write: the
// report of the pass comes first, identical steps count once and their sum is clamped once; a
// report carries `Ov:` right after a change and every `ov_refresh` reports (0: never).
struct ScriptedController {
    std::shared_ptr<transport::MockState> mock;
    std::mutex m;
    std::string state = "Idle";
    std::string fields;
    bool check_mode = false;
    bool hold_jogs = false;  // leave jog lines unanswered (the test answers them)
    std::string partial;
    std::vector<std::string> lines;
    std::uint64_t reports = 0;  // status reports sent
    bool polled_after_handshake = false;
    int ov[3] = {100, 100, 100};  // feed, rapid, spindle
    bool ov_changed = false;      // the next report carries Ov:
    int ov_refresh = 0;
    bool ignore_overrides = false;

    void set(std::string word, std::string extra = {}) {
        std::lock_guard lock(m);
        state = std::move(word);
        fields = std::move(extra);
    }

    std::string answer(const std::string& line) {
        static const std::string banner = "\r\nGrbl 1.1h ['$' for help]\r\n";
        if (line == "$X") return "[MSG:Caution: Unlocked]\r\nok\r\n";
        if (line == "$C") {
            check_mode = !check_mode;
            if (check_mode) return "[MSG:Enabled]\r\nok\r\n";
            return "[MSG:Disabled]\r\nok\r\n" + banner;
        }
        if (check_mode && line.find('Q') != std::string::npos) return "error:20\r\n";
        if (hold_jogs && line.starts_with("$J=")) return "";
        return "ok\r\n";
    }

    // One pass over the override bytes of a write.
    void apply_overrides(const std::set<std::uint8_t>& flags) {
        if (ignore_overrides) return;
        const int before[3] = {ov[0], ov[1], ov[2]};
        for (auto [at, reset] : {std::pair{0, 0x90}, std::pair{2, 0x99}}) {
            if (flags.contains(reset)) ov[at] = 100;
            for (auto [offset, delta] : {std::pair{1, 10}, {2, -10}, {3, 1}, {4, -1}})
                if (flags.contains(reset + offset)) ov[at] += delta;
            ov[at] = std::clamp(ov[at], 10, 200);
        }
        for (auto [b, value] : {std::pair{0x95, 100}, {0x96, 50}, {0x97, 25}})
            if (flags.contains(b)) ov[1] = value;
        ov_changed = ov_changed || !std::equal(ov, ov + 3, before);
    }

    void feed(const transport::Bytes& chunk) {
        std::string out;
        std::lock_guard lock(m);
        std::set<std::uint8_t> overrides;
        for (std::uint8_t b : chunk) {
            if (b == '?') {
                ++reports;
                std::string ov_field;
                if (ov_changed || (ov_refresh > 0 && reports % ov_refresh == 0))
                    ov_field = fmt::format("|Ov:{},{},{}", ov[0], ov[1], ov[2]);
                ov_changed = false;
                out += "<" + (check_mode ? std::string("Check") : state) +
                       "|MPos:0.000,0.000,0.000" + fields + ov_field + ">\r\n";
                if (!lines.empty()) polled_after_handshake = true;
            } else if (b == 0x18) {
                partial.clear();
                check_mode = false;
                state = "Idle";
                out += "\r\nGrbl 1.1h ['$' for help]\r\n";
            } else if (b >= 0x90 && b <= 0x9D) {
                overrides.insert(b);
            } else if (b >= 0x80 || b == '!' || b == '~') {
            } else if (b == '\n') {
                std::string line = std::exchange(partial, {});
                lines.push_back(line);
                out += answer(line);
            } else {
                partial.push_back(static_cast<char>(b));
            }
        }
        apply_overrides(overrides);
        if (!out.empty()) mock->push(transport::Bytes(out.begin(), out.end()));
    }

    std::vector<std::string> received() {
        std::lock_guard lock(m);
        return lines;
    }
};

SessionConfig quiet_config() {
    SessionConfig cfg;
    cfg.handshake_timeout = 0.5;
    cfg.handshake_poll_interval = 0.05;
    cfg.status_poll_interval = 1000.0;  // one poll after connecting, then quiet
    cfg.reconnect_delay = 0.05;
    cfg.command_timeout = 2.0;
    // The override cases start from what the connection's soft reset makes known (100 %).
    cfg.reset_on_connect = ResetOnConnect::Always;
    return cfg;
}

// Everything the session wrote since the previous call. (The controller loop consumes the mock's
// own "new writes" cursor, so this keeps a cursor of its own into the full record.)
std::string written(transport::MockState& mock) {
    static std::size_t seen = 0;
    static const transport::MockState* of = nullptr;
    if (of != &mock) of = &mock, seen = 0;
    const std::vector<transport::Bytes> all = mock.sent();
    std::string out;
    for (std::size_t i = seen; i < all.size(); ++i) out.append(all[i].begin(), all[i].end());
    seen = all.size();
    return out;
}

using Op = std::function<asio::awaitable<Expected<void, SessionError>>(SessionShared&)>;

// A connected session with the controller behind it, quiet (no polls), for `body`.
void with_session(std::function<asio::awaitable<void>(std::shared_ptr<SessionShared>,
                                                      std::shared_ptr<ScriptedController>,
                                                      std::shared_ptr<RecordingEvents>)>
                      body) {
    run_async([body](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto [core, mock] = quillrace::testing::make_session(ex, quiet_config(), events);
        auto ctl = std::make_shared<ScriptedController>();
        ctl->mock = mock;
        async::Task device = async::Task::spawn(ex, play(ctl));
        co_await core->connect();
        co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });
        // The poll right after connecting has been answered and its report handled: nothing
        // else goes out unasked.
        co_await until([&] {
            std::lock_guard lock(ctl->m);
            return ctl->polled_after_handshake && core->control.report_count() == ctl->reports;
        });
        written(*mock);
        events->take();
        co_await body(core, ctl, events);
        co_await core->disconnect();
        co_await device.stop();
    });
}

}  // namespace

TEST(ControlOps, ExactBytesWritten) {
    struct Case {
        const char* name;
        const char* state;   // the controller's state word
        const char* fields;  // extra report fields
        Op op;
        std::string bytes;   // everything the operation wrote, in order
    };
    const std::string Q = "?";
    const Case cases[] = {
        {"flood toggle", "Idle", "",
         [](SessionShared& s) { return toggle_accessory(s, AccessoryToggle::Flood); }, "\xA0"},
        {"mist toggle", "Idle", "",
         [](SessionShared& s) { return toggle_accessory(s, AccessoryToggle::Mist); }, "\xA1"},
        {"spindle stop in a hold", "Hold:0", "",
         [](SessionShared& s) { return toggle_accessory(s, AccessoryToggle::SpindleStop); },
         "\x9E"},
        {"jog cancel while jogging", "Jog", "", [](SessionShared& s) { return cancel_jog(s); },
         "\x85"},
        {"safety door", "Idle", "", [](SessionShared& s) { return safety_door(s); }, "\x84"},
        // The state after the unlock is read back.
        {"unlock", "Alarm", "", [](SessionShared& s) { return unlock(s); }, "$X\n" + Q},
        {"reset", "Idle", "", [](SessionShared& s) { return reset(s); }, "\x18" + Q},
    };
    with_session([&](auto core, auto ctl, auto) -> asio::awaitable<void> {
        auto& mock = *ctl->mock;
        for (const Case& c : cases) {
            ctl->set(c.state, c.fields);
            // A report of the case's state first, as the session's polls would bring.
            const auto reports = core->control.report_count();
            co_await core->send_realtime("?", false);
            co_await until([&] { return core->control.report_count() > reports; });
            written(mock);
            auto r = co_await c.op(*core);
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().display());
            EXPECT_EQ(written(mock), c.bytes) << c.name;
        }
    });
}

// GRBL counts identical steps that reach it in one pass of its realtime handler once: each step
// goes out after the report that shows the previous one landed.
TEST(ControlOps, OverridesGoOutOneStepAtATimeUntilReported) {
    struct Case {
        const char* name;
        std::optional<OverrideValues> start;  // none: only the connection's reset (100 %) known
        OverrideKind kind;
        int target;
        std::string steps;  // the override bytes written, in order
    };
    const Case cases[] = {
        {"feed 90 after the connection's reset", std::nullopt, OverrideKind::Feed, 90, "\x92"},
        {"feed 200 from 100", OverrideValues{}, OverrideKind::Feed, 200, std::string(10, '\x91')},
        {"feed 197 from 200", OverrideValues{200, 100, 100}, OverrideKind::Feed, 197,
         "\x94\x94\x94"},
        {"rapid 25 from 100", OverrideValues{}, OverrideKind::Rapid, 25, "\x97"},
        {"rapid 100 when already there", OverrideValues{}, OverrideKind::Rapid, 100, ""},
        {"spindle 79 from 100", OverrideValues{}, OverrideKind::Spindle, 79, "\x9B\x9B\x9D"},
        {"spindle 199 from 195", OverrideValues{100, 100, 195}, OverrideKind::Spindle, 199,
         "\x9A\x9D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_session([&](auto core, auto ctl, auto) -> asio::awaitable<void> {
            {
                std::lock_guard lock(ctl->m);
                const OverrideValues v = c.start.value_or(OverrideValues{});
                ctl->ov[0] = v.feed, ctl->ov[1] = v.rapid, ctl->ov[2] = v.spindle;
                ctl->ov_changed = c.start.has_value();
                ctl->ov_refresh = 3;
            }
            if (c.start) {
                co_await core->send_realtime("?", false);
                co_await until([&] { return core->control.overrides() == c.start; });
            }
            // The connection's soft reset put every override at 100 %: known before any report.
            EXPECT_EQ(core->control.overrides(), c.start.value_or(OverrideValues{}));
            written(*ctl->mock);
            auto r = co_await set_override(*core, c.kind, c.target);
            EXPECT_TRUE(r) << (r ? "" : r.error().display());
            const std::string out = written(*ctl->mock);
            // Paced: a status query between any two steps.
            std::string steps;
            bool paced = true;
            char last = '?';
            for (char b : out) {
                if (b != '?') {
                    paced = paced && last == '?';
                    steps += b;
                }
                last = b;
            }
            EXPECT_EQ(steps, c.steps);
            EXPECT_TRUE(paced) << "two steps with no status query between them";
            EXPECT_EQ(core->control.override_value(c.kind), c.target);
            std::lock_guard lock(ctl->m);
            EXPECT_EQ(ctl->ov[static_cast<int>(c.kind)], c.target);
        });
    }
}

// A target GRBL does not confirm in time fails, naming the value last reported.
TEST(ControlOps, AnOverrideNotConfirmedFailsNamingTheValueReported) {
    with_session([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        {
            std::lock_guard lock(ctl->m);
            ctl->ov_changed = true;
            ctl->ignore_overrides = true;
        }
        co_await core->send_realtime("?", false);
        co_await until([&] { return core->control.overrides().has_value(); });
        auto r = co_await set_override(*core, OverrideKind::Feed, 150);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().display(),
                      "The feed override did not reach 150 % within 2 s (last reported: 100 %).");
        }
    });
}

TEST(ControlOps, RefusedOperationsWriteNothingButAStatusQuery) {
    with_session([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        auto& mock = *ctl->mock;
        ctl->set("Idle");
        // Not jogging (asked afresh): refused.
        auto r = co_await cancel_jog(*core);
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_NE(r.error().display().find("no jog to cancel"), std::string::npos);
        EXPECT_NE(r.error().display().find("IDLE"), std::string::npos);
        EXPECT_EQ(written(mock), "?");
        r = co_await toggle_accessory(*core, AccessoryToggle::SpindleStop);
        EXPECT_FALSE(r);
        EXPECT_EQ(written(mock), "?");
        for (auto [kind, v] : {std::pair{OverrideKind::Feed, 201},
                               std::pair{OverrideKind::Spindle, 9},
                               std::pair{OverrideKind::Rapid, 75}}) {
            r = co_await set_override(*core, kind, v);
            EXPECT_FALSE(r) << v;
        }
        // A job owns the controller: neither reset nor check interferes with it.
        core->job_active.store(true);
        auto during_job = co_await reset(*core);
        EXPECT_FALSE(during_job);
        auto check_during_job = co_await check(*core, "G0 X1\n");
        EXPECT_FALSE(check_during_job);
        core->job_active.store(false);
        EXPECT_EQ(written(mock), "");
    });
}

TEST(ControlOps, CheckReturnsEveryRejectedLineAndLeavesCheckMode) {
    with_session([](auto core, auto ctl, auto events) -> asio::awaitable<void> {
        auto& mock = *ctl->mock;
        auto in_check_mode = [&](std::optional<bool> set) {
            std::lock_guard lock(ctl->m);
            if (set) ctl->check_mode = *set;
            return ctl->check_mode;
        };
        const std::string program =
            "G21\n(comment only)\nG1 X1 Q5\n\nG1 X2 ; fine\r\nG4 Q1 (planted)\nG0 X0";
        auto r = co_await check(*core, program);
        EXPECT_TRUE(r) << r.error().display();
        if (!r) co_return;
        const DeviceError e20 = parser::error_code_to_device_error("20");
        EXPECT_EQ(*r, (std::vector<CheckRejection>{{3, "G1 X1 Q5", e20},
                                                   {6, "G4 Q1 (planted)", e20}}));
        EXPECT_EQ(written(mock), "$C\nG21\nG1 X1 Q5\nG1 X2\nG4 Q1\nG0 X0\n$C\n?");
        EXPECT_FALSE(in_check_mode(std::nullopt));
        // The rejections are the answer, not a fault left on the machine.
        EXPECT_FALSE(core->state().error.has_value());
        EXPECT_EQ(core->flow.pending_count(), 0u);

        // A controller found in check mode is brought back first; the program is clean.
        in_check_mode(true);
        r = co_await check(*core, "G0 X1\n");
        EXPECT_TRUE(r) << r.error().display();
        if (!r) co_return;
        EXPECT_TRUE(r->empty());
        EXPECT_EQ(written(mock), "$C\n?$C\nG0 X1\n$C\n?");
        EXPECT_FALSE(in_check_mode(std::nullopt));

        // Lines that cannot be streamed are refused before anything is written.
        const std::string long_line = "G1 X" + std::string(200, '1');
        for (const std::string& bad : std::vector<std::string>{
                 "G0 X1\nG1 X2 !\n", "G0\n" + long_line, "G0\nG0 X\x85\n"}) {
            auto refused = co_await check(*core, bad);
            EXPECT_FALSE(refused);
            if (!refused) {
                EXPECT_NE(refused.error().display().find("line 2"), std::string::npos)
                    << refused.error().display();
            }
        }
        EXPECT_EQ(written(mock), "");
        events->take();
    });
}

TEST(ControlOps, JogCancelDropsTheJogCommandsStillQueued) {
    with_session([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        ctl->set("Jog");
        {
            std::lock_guard lock(ctl->m);
            ctl->hold_jogs = true;
        }
        const std::vector<JogDelta> step{{"X", 1.0}};
        std::vector<async::Task> jogs;
        auto one_jog = [&]() -> asio::awaitable<void> { (void)co_await jog(*core, 500, step); };
        for (int i = 0; i < 3; ++i)
            jogs.push_back(async::Task::spawn(core->executor, one_jog()));
        // One jog written after the handshake's "$I" (and unanswered, so the queue waits), two
        // still queued.
        auto queued = [&] {
            std::size_t n = 0;
            core->drop_queued_commands([&](const CommandResponse&) { return ++n, false; });
            return n;
        };
        co_await until([&] { return ctl->received().size() == 2 && queued() == 2; });
        auto cancelled = co_await cancel_jog(*core);
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(queued(), 0u);
        ctl->mock->push(transport::Bytes{'o', 'k', '\r', '\n'});
        for (auto& t : jogs) co_await t.join();
        // A command queued after them goes out next: the withdrawn jogs never do.
        auto after = co_await core->execute_command("G4 P0");
        EXPECT_TRUE(after);
        EXPECT_EQ(ctl->received(),
                  (std::vector<std::string>{"$I", "$J=G91 G21 F500 X1.0", "G4 P0"}));
    });
}

TEST(ControlOps, ResetWaitsForTheBannerAndForgetsTheDiscardedLines) {
    with_session([](auto core, auto ctl, auto events) -> asio::awaitable<void> {
        // A line the controller will never answer: the reset discards it.
        core->flow.register_sent("G1 X5", 6);
        core->with_state([](DeviceState& s) { s.error = DeviceError{2, "t", "d"}; });
        const auto resets = core->control.reset_count();
        auto r = co_await reset(*core);
        EXPECT_TRUE(r) << r.error().display();
        if (!r) co_return;
        EXPECT_GT(core->control.reset_count(), resets);
        EXPECT_EQ(core->flow.pending_count(), 0u);
        EXPECT_FALSE(core->state().error.has_value());
        // The banner also told the override values (a reset sets them to 100 %).
        EXPECT_EQ(core->control.overrides(), (OverrideValues{100, 100, 100}));
        // No cancel procedure: no safety commands, no job end.
        EXPECT_EQ(ctl->received(), std::vector<std::string>{"$I"});
        for (const std::string& e : events->take()) EXPECT_NE(e, "job_finished");
    });
}

TEST(ControlOps, ReportsUpdateTheControlFields) {
    with_session([](auto core, auto ctl, auto) -> asio::awaitable<void> {
        EXPECT_EQ(core->control.pins(), std::optional<std::string>(""));
        auto poll = [&]() -> asio::awaitable<void> {
            const auto reports = core->control.report_count();
            co_await core->send_realtime("?", false);
            co_await until([&] { return core->control.report_count() > reports; });
        };
        ctl->set("Hold:0", "|Pn:PD|Ov:150,25,70|A:CM");
        co_await poll();
        EXPECT_EQ(core->control.overrides(), (OverrideValues{150, 25, 70}));
        EXPECT_EQ(core->control.pins(), std::optional<std::string>("PD"));
        EXPECT_EQ(core->control.accessories(), std::optional<std::string>("CM"));
        // Without Ov: the values and accessories stand; without Pn: no pin is triggered.
        ctl->set("Idle", "|FS:0,0");
        co_await poll();
        EXPECT_EQ(core->control.overrides(), (OverrideValues{150, 25, 70}));
        EXPECT_EQ(core->control.pins(), std::optional<std::string>(""));
        EXPECT_EQ(core->control.accessories(), std::optional<std::string>("CM"));
        ctl->set("Idle", "|Ov:100,100,100");
        co_await poll();
        EXPECT_EQ(core->control.accessories(), std::optional<std::string>(""));
    });
}
