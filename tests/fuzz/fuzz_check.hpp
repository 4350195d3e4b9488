// Shared by the fuzz targets: an invariant check that stops the run with a message (libFuzzer
// then keeps the input as a crash), and splitting an input into lines for the parsers that take
// a device answer as a list of lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quillrace::fuzz {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// The lines of `text`, cut at every line feed (the last piece too, even when empty).
inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        std::size_t nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return lines;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace quillrace::fuzz
