// Cost of the streaming hot path per job line: register the line, then frame its "ok" (alone,
// together with a status report, and batched with several others in one chunk).
// Build: cmake --build build/dev --target bench_flow
#include <chrono>
#include <cstdio>
#include <string>

#include "grbl/flow.hpp"

using namespace quillrace::grbl;

template <class F>
double ns_per_call(int n, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / n;
}

int main() {
    const int n = 200000;
    FlowController f;
    volatile std::size_t sink = 0;
    const std::string line = "G1 X12.345 Y67.890 F1500";
    struct Case {
        const char* name;
        std::string chunk;
        int lines;  // acknowledgements in the chunk
    } cases[] = {
        {"ok alone", "ok\r\n", 1},
        {"ok + status report", "<Run|MPos:12.345,67.890,-1.000|Bf:15,128|FS:1500,12000>\r\nok\r\n", 1},
        {"8 oks in one chunk", std::string(8 * 4, ' '), 8},
    };
    cases[2].chunk.clear();
    for (int i = 0; i < 8; ++i) cases[2].chunk += "ok\r\n";
    for (const Case& c : cases) {
        double ns = ns_per_call(n, [&] {
            for (int i = 0; i < c.lines; ++i) f.register_sent(line, line.size() + 1, 7);
            sink = sink + f.process_incoming(c.chunk).size();
            f.signal_waiters();
        });
        std::printf("%-22s %8.0f ns per line\n", c.name, ns / c.lines);
    }
    return 0;
}
