// Streaming throughput of the engine alone: a 100,000-line job through a connected session to a
// controller that answers every line at once inside the write (no Python, no emulator thread),
// on one runtime thread. Prints lines per second and CPU microseconds per line.
// Build and run: cmake --build build/dev --target bench_stream && build/dev/bench_stream [lines]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../tests/cpp/instant_device.hpp"
#include "async/time.hpp"
#include "grbl/session/job.hpp"
#include "grbl/session/shared.hpp"

using namespace quillrace;
using namespace quillrace::grbl;

namespace {

// Ignores every session event except two, which it counts: job_finished, so main can check the job
// ran to its end exactly once, and on_command_done, printed as the number of progress reports.
class NullEvents final : public SessionEvents {
public:
    void state_changed(const DeviceState&) override {}
    void connection_status_changed(ConnectionStatus, std::optional<std::string>) override {}
    void command_status_changed(ConnectionStatus, std::optional<std::string>) override {}
    void job_finished() override { ++finished; }
    void probe_status_changed(std::string) override {}
    void wcs_updated(const WcsOffsets&) override {}
    void config_changed(std::string, std::int64_t) override {}
    void on_command_done(std::int64_t) override { ++done; }
    int finished = 0;
    std::int64_t done = 0;
};

// CPU time used by the whole process, all threads included, in seconds; for example, 1 s and
// 500000000 ns give 1.5.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string gcode;
    OpLineMap ops;
    for (int i = 0; i < lines; ++i) {
        // The modulo values vary the coordinates between lines; for example, i = 1001 gives "G1
        // X1.125 Y224.5 F1500 ; cut".
        gcode += "G1 X" + std::to_string(i % 1000) + ".125 Y" + std::to_string(i % 777) +
                 ".5 F1500 ; cut\n";
        ops[static_cast<std::uint64_t>(i)] = static_cast<std::uint64_t>(i / 4);
    }

    // A concurrency hint of 1: the session, the device and the job all run on this thread inside
    // ctx.run().
    asio::io_context ctx(1);
    auto events = std::make_shared<NullEvents>();
    auto device = std::make_shared<testing::InstantDevice>(false);
    SessionConfig cfg;
    cfg.status_poll_interval = 0.5;
    auto core = std::make_shared<SessionShared>(ctx.get_executor(), cfg, Dialect{}, events, device);

    double wall = 0, cpu = 0;
    std::size_t sent_before = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await core->connect();
            // Polls every millisecond until the session reports Connected, so that timing starts
            // only once the session is connected.
            while (core->connection_status() != ConnectionStatus::Connected)
                co_await async::sleep(std::chrono::milliseconds(1));
            // The device counter already holds the lines sent while connecting, so it is read here
            // and subtracted at the end, leaving only the job's lines.
            sent_before = device->line_count.load();
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = cpu_seconds();
            (void)co_await run_job(core, gcode, ops, {});
            cpu = cpu_seconds() - c0;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            co_await core->disconnect();
        },
        asio::detached);
    // Returns once the spawned coroutine has disconnected and no work is left on the context.
    ctx.run();

    const std::size_t streamed = device->line_count.load() - sent_before;
    std::printf("lines streamed:      %zu (job_finished %d, progress reports %lld)\n", streamed,
                events->finished, static_cast<long long>(events->done));
    std::printf("lines per second:    %.0f\n", static_cast<double>(streamed) / wall);
    std::printf("CPU us per line:     %.2f\n", cpu * 1e6 / static_cast<double>(streamed));
    // Exits with 0 only when exactly the requested number of lines reached the device and
    // job_finished fired once.
    return streamed == static_cast<std::size_t>(lines) && events->finished == 1 ? 0 : 1;
}
