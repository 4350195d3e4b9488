// Machine operations in the engine, run concurrently against a small scripted controller behind
// the in-memory transport while another thread swaps the dialect: answers stay with their
// command, inch reports come back in millimetres, and no operation sees a half-replaced dialect.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"
#include "grbl/session/machine_ops.hpp"
#include "session_fixture.hpp"

// GCC 12 inlines Asio's coroutine-frame allocator into coroutine ramps and then reports the
// (matching) frame operator delete as mismatched; a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using quillrace::testing::RecordingEvents;
using quillrace::testing::play;
using quillrace::testing::run_async;
using quillrace::testing::until;

namespace {

// Answers "?" with an idle report and each line as a controller set to report inches would.
struct InchController {
    std::shared_ptr<transport::MockState> mock;
    std::mutex m;
    std::vector<std::string> lines;
    std::string partial;

    static std::vector<std::string> answer(const std::string& line) {
        if (line == "$$") return {"$0=10", "$13=1", "$110=500.000", "ok"};
        if (line == "$#") return {"[G54:1.000,2.000,-0.500]", "[G55:0.000,0.000,0.000]",
                                  "[G28:0.000,0.000,0.000]", "[PRB:9.000,9.000,9.000:1]", "ok"};
        if (line == "$G") return {"[GC:G0 G56 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"};
        if (line.starts_with("G38.2")) return {"[PRB:1.000,0.000,-1.000:1]", "ok"};
        return {"ok"};
    }

    void feed(const transport::Bytes& chunk) {
        std::string out;
        for (std::uint8_t b : chunk) {
            if (b == '?') {
                out += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
            } else if (b == 0x18) {
                partial.clear();
                out += "\r\nGrbl 1.1h ['$' for help]\r\n";
            } else if (b == '\n' || b == '\r') {
                std::string line = std::exchange(partial, {});
                {
                    std::lock_guard lock(m);
                    lines.push_back(line);
                }
                for (auto& reply : answer(line)) out += reply + "\r\n";
            } else {
                partial.push_back(static_cast<char>(b));
            }
        }
        if (!out.empty()) mock->push(transport::Bytes(out.begin(), out.end()));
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
    cfg.status_poll_interval = 0.02;
    cfg.reconnect_delay = 0.05;
    cfg.command_timeout = 2.0;
    return cfg;
}

}  // namespace

TEST(MachineOps, ConcurrentOperationsWhileTheDialectIsSwapped) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto events = std::make_shared<RecordingEvents>();
        auto [core, mock] = quillrace::testing::make_session(ex, fast_config(), events);
        auto ctl = std::make_shared<InchController>();
        ctl->mock = mock;
        async::Task device = async::Task::spawn(ex, play(ctl));
        co_await core->connect();
        co_await until([&] { return core->connection_status() == ConnectionStatus::Connected; });

        // A device error left over from earlier; homing clears it.
        core->with_state([](DeviceState& s) { s.error = DeviceError{2, "t", "d"}; });
        events->take();

        auto settings = co_await read_settings(*core);
        EXPECT_TRUE(settings && settings->size() == 3);
        EXPECT_TRUE(core->report_in_inches.load());

        // Two complete dialects, swapped back and forth from a plain thread meanwhile.
        Dialect a;
        a.jog = "$J=G91 G21 F{speed}";
        a.laser_off = "M5";
        Dialect b;
        b.jog = "$J=G91 G20 F{speed}";
        b.laser_off = "M5 S0";
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (int i = 0; !stop.load(); ++i) core->update_dialect(i % 2 ? b : a);
        });

        std::optional<WcsOffsets> offsets;
        std::optional<std::optional<parser::Coords>> probe;
        std::optional<std::optional<std::string>> wcs;
        std::vector<OpResult> changes;
        std::mutex changes_m;
        auto record = [&](OpResult r) {
            std::lock_guard lock(changes_m);
            changes.push_back(std::move(r));
        };
        // Named so that they outlive the tasks: a coroutine lambda's captures live in the
        // lambda object, not in the coroutine frame.
        const std::vector<JogDelta> deltas{{"x", 1.5}};
        const std::vector<std::string> axes{"X", "Z"};
        auto homing = [&]() -> asio::awaitable<void> {
            record(co_await home(*core, axes, "G56"));
        };
        auto reading_offsets = [&]() -> asio::awaitable<void> {
            auto r = co_await read_wcs_offsets(*core);
            if (r) offsets = *r;
        };
        auto probing = [&]() -> asio::awaitable<void> {
            auto r = co_await run_probe_cycle(*core, "z", -5.0, 100.0);
            if (r) probe = *r;
        };
        auto reading_state = [&]() -> asio::awaitable<void> {
            auto r = co_await read_parser_state(*core);
            if (r) wcs = *r;
        };
        auto jogging = [&]() -> asio::awaitable<void> {
            record(co_await jog(*core, 100.0, deltas));
        };
        auto laser_off = [&]() -> asio::awaitable<void> {
            record(co_await set_focus_power(*core, std::nullopt));
        };
        std::vector<async::Task> tasks;
        tasks.push_back(async::Task::spawn(ex, homing()));
        tasks.push_back(async::Task::spawn(ex, reading_offsets()));
        tasks.push_back(async::Task::spawn(ex, probing()));
        tasks.push_back(async::Task::spawn(ex, reading_state()));
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(async::Task::spawn(ex, jogging()));
            tasks.push_back(async::Task::spawn(ex, laser_off()));
        }
        for (auto& t : tasks) co_await t.join();
        stop.store(true);
        swapper.join();

        EXPECT_EQ(changes.size(), 7u);
        for (auto& r : changes) EXPECT_TRUE(r);
        EXPECT_TRUE(offsets.has_value());
        if (offsets) {
            EXPECT_EQ(offsets->size(), 2u);  // G28 and the probe line are not work offsets
            EXPECT_EQ(offsets->at("G54"), (parser::Coords{25.4, 50.8, -12.7}));
        }
        EXPECT_EQ(probe, std::optional(std::optional(parser::Coords{25.4, 0.0, -25.4})));
        EXPECT_EQ(wcs, std::optional(std::optional<std::string>("G56")));
        EXPECT_FALSE(core->state().error.has_value());

        // Each jog and each laser-off came from one dialect or the other, never a mixture.
        int jogs = 0, offs = 0;
        for (const std::string& line : ctl->received()) {
            if (line.starts_with("$J=")) {
                ++jogs;
                EXPECT_TRUE(line == "$J=G91 G21 F100 X1.5" || line == "$J=G91 G20 F100 X1.5")
                    << line;
            } else if (line.starts_with("M5")) {
                ++offs;
                EXPECT_TRUE(line == "M5" || line == "M5 S0") << line;
            }
        }
        EXPECT_EQ(jogs, 3);
        EXPECT_EQ(offs, 3);

        std::vector<std::string> probe_events;
        for (auto& e : events->take())
            if (e.starts_with("probe ")) probe_events.push_back(e);
        EXPECT_EQ(probe_events, (std::vector<std::string>{"probe Probing Z...",
                                                          "probe Probe triggered at (25.4, 0, -25.4)"}));

        co_await core->disconnect();
        co_await device.stop();
    });
}
