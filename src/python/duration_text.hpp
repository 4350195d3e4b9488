// Text of a short duration for diagnostics: the largest unit in which it is at least 1 (s, ms,
// µs, ns) with as many decimals as needed to be exact, trailing zeros dropped ("1.5ms", "800ns",
// "2.000125s"). Pure C++ so the engine's tests can check it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillrace::python {

inline std::string duration_text(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    if (ns < 0) ns = 0;
    struct Unit {
        std::int64_t scale;
        int digits;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
    for (const Unit& u : kUnits) {
        if (ns < u.scale) continue;
        std::string text = std::to_string(ns / u.scale);
        std::string frac = std::to_string(ns % u.scale);
        frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) text += "." + frac;
        return text + u.suffix;
    }
    return std::to_string(ns) + "ns";
}

}  // namespace quillrace::python
