// Cost of comment stripping per job line (the job streamer runs it on every line), for typical
// lines, compared with the same result produced by a regex replace, a find of ';' and a trim.
// Build: cmake --build build/dev --target bench_strip_comments
#include <chrono>
#include <cstdio>
#include <string>

#include <re2/re2.h>

#include "grbl/parser/chars.hpp"
#include "grbl/parser/gcode_text.hpp"

using namespace quillrace::grbl::parser;

template <class F>
double ns_per_call(int n, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / n;
}

int main() {
    const int n = 300000;
    const RE2& comment = *compile_pattern(R"(\([^)]*\))");
    volatile std::size_t sink = 0;
    const char* lines[] = {
        "G1 X12.345 Y67.890 F1500",
        "G1 X12.345 Y67.890 S255 ; engrave",
        "(pass 2 of 3) G0 X0 Y0 (rapid home)",
        "  M3 S1000  ",
    };
    std::string out;
    for (const char* line : lines) {
        double fresh = ns_per_call(n, [&] { sink = sink + strip_gcode_comments(line).size(); });
        double reused = ns_per_call(n, [&] {
            strip_gcode_comments(line, out);
            sink = sink + out.size();
        });
        double regex = ns_per_call(n, [&] {
            std::string s = line;
            RE2::GlobalReplace(&s, comment, "");
            std::string_view v = s;
            v = v.substr(0, v.find(';'));
            sink = sink + std::string(trim(v)).size();
        });
        std::printf("%-38s %6.0f ns (new string) %6.0f ns (reused buffer) %6.0f ns (regex)\n",
                    line, fresh, reused, regex);
    }
    return 0;
}
