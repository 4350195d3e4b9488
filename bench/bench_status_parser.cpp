// Cost per status report of the status parser and per lookup of the error table, for typical
// device lines. Build: cmake --build build/dev --target bench_status_parser
#include <chrono>
#include <cstdio>
#include <string_view>

#include "grbl/parser/errors.hpp"
#include "grbl/parser/status.hpp"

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
    const std::string_view lines[] = {
        "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>",
        "<Run|MPos:12.345,67.890,-1.000|Bf:15,128|FS:1500,12000|Ov:100,100,100>",
        "ok",
    };
    DeviceState state;
    // Each result size is added to this volatile so the compiler cannot drop the parse or the
    // lookup as unused work.
    volatile std::size_t sink = 0;
    for (std::string_view line : lines) {
        double ns = ns_per_call(n, [&] {
            // The result is fed back as the previous state, so every call parses against what the
            // last call produced; the "ok" line goes through the same call and is timed the same
            // way.
            state = parser::parse_state(line, state, false);
            sink = sink + state.machine_pos.size();
        });
        // The precision in "%-72.*s" prints exactly line.size() characters, since a string_view
        // need not end in a null, and pads the name to 72 columns.
        std::printf("parse_state %-72.*s %8.0f ns\n", static_cast<int>(line.size()), line.data(),
                    ns);
    }
    double ns = ns_per_call(n, [&] {
        // The same code is looked up on every call, so this times repeated lookups of a single
        // entry.
        sink = sink + parser::error_code_to_device_error("22").title.size();
    });
    std::printf("error_code_to_device_error(\"22\") %8.0f ns\n", ns);
    return 0;
}
