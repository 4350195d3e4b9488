// The status report parser. Patterns are compiled once on first use and shared read-only; they
// are searched unanchored, and every number is converted strictly (see numbers.hpp).
#include "grbl/parser/status.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include <re2/re2.h>

#include "grbl/parser/errors.hpp"
#include "grbl/parser/numbers.hpp"

namespace quillrace::grbl::parser {
namespace {

// Compiles a built-in pattern. A pattern that does not compile is a programming fault: stop at
// once rather than parse wrongly. The object is never destroyed, so a runtime thread that still
// parses while the process exits never meets a destroyed pattern.
const RE2& compile(const char* pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2* re = new RE2(pattern, options);
    if (!re->ok()) {
        std::fprintf(stderr, "quillrace: bad built-in pattern %s: %s\n", pattern,
                     re->error().c_str());
        std::abort();
    }
    return *re;
}

const RE2& axis_pattern() {
    static const RE2& re =
        compile(R"(:(-?\d+\.?\d*),(-?\d+\.?\d*)(?:,(-?\d+\.?\d*))?(?:,(-?\d+\.?\d*))?)");
    return re;
}

const RE2& feed_speed_pattern() {
    static const RE2& re = compile(R"(FS:(\d+),(\d+))");
    return re;
}

const RE2& buffer_pattern() {
    static const RE2& re = compile(R"(Bf:(\d+),(\d+))");
    return re;
}

re2::StringPiece piece_of(std::string_view s) { return {s.data(), s.size()}; }
std::string_view view_of(re2::StringPiece s) { return {s.data(), s.size()}; }

// Searches `re` anywhere in `text`; group i of the match lands in groups[i] (index 0 is the
// whole match). A group that took no part in the match has a null data pointer.
template <std::size_t N>
bool search(const RE2& re, std::string_view text, std::array<re2::StringPiece, N>& groups) {
    return re.Match(piece_of(text), 0, text.size(), RE2::UNANCHORED, groups.data(),
                    static_cast<int>(N));
}

bool complete(const Position& p) {
    return std::all_of(p.begin(), p.end(), [](const auto& v) { return v.has_value(); });
}

// a[i] op b[i] for every entry; the callers have checked that both are complete and that all
// lists have the same length.
template <class Op>
Position combine(const Position& a, const Position& b, Op op) {
    Position out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(*a[i], *b[i]);
    return out;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

DeviceStatus status_from_word(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "IDLE", "RUN", "HOLD", "JOG", "ALARM", "DOOR", "CHECK", "HOME",
        "SLEEP", "TOOL", "QUEUE", "LOCK", "UNLOCK", "CYCLE", "TEST"};
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
        std::string_view known = kWords[i];
        if (known.size() == word.size() &&
            std::equal(word.begin(), word.end(), known.begin(),
                       [](char a, char b) { return ascii_upper(a) == b; }))
            return static_cast<DeviceStatus>(i + 1);  // the words follow the enumeration's order
    }
    return DeviceStatus::Unknown;
}

std::optional<Position> parse_axis_values(std::string_view field, std::string_view name) {
    if (field.size() <= name.size() || field.substr(0, name.size()) != name ||
        field[name.size()] != ':')
        return std::nullopt;
    std::array<re2::StringPiece, 5> groups;
    if (!search(axis_pattern(), field, groups)) return std::nullopt;
    Position values;
    values.reserve(4);
    for (std::size_t g = 1; g <= 4; ++g) {
        if (groups[g].data() == nullptr) {
            values.emplace_back(0.0);
            continue;
        }
        std::optional<double> v = parse_fixed_double(view_of(groups[g]));
        if (!v) return std::nullopt;
        values.emplace_back(*v);
    }
    if (groups[4].data() == nullptr) values.resize(3);
    return values;
}

DeviceState parse_state(std::string_view text, const DeviceState& base, bool report_in_inches) {
    DeviceState state = base;
    // No trimming: a trailing CR or space means the line is not a report.
    if (text.size() < 2 || text.front() != '<' || text.back() != '>') return state;
    std::string_view body = text.substr(1, text.size() - 2);

    bool machine_seen = false, work_seen = false, wco_seen = false;
    bool first = true;
    while (!body.empty()) {
        std::size_t bar = body.find('|');
        std::string_view piece = body.substr(0, bar);
        body = bar == std::string_view::npos ? std::string_view{} : body.substr(bar + 1);
        if (piece.empty()) continue;

        if (first) {
            first = false;
            std::size_t colon = piece.find(':');
            state.status = status_from_word(piece.substr(0, colon));
            // `Alarm:N` carries the alarm code; a bare `Alarm` keeps the previous error, and the
            // parser never clears one.
            if (state.status == DeviceStatus::Alarm && colon != std::string_view::npos)
                state.error = alarm_code_to_device_error(piece.substr(colon + 1));
            continue;
        }

        if (auto p = parse_axis_values(piece, "MPos")) {
            state.machine_pos = std::move(*p);
            machine_seen = true;
        } else if (auto p = parse_axis_values(piece, "WPos")) {
            state.work_pos = std::move(*p);
            work_seen = true;
        } else if (auto p = parse_axis_values(piece, "WCO")) {
            state.wco = std::move(*p);
            wco_seen = true;
        } else if (piece.starts_with("FS:")) {
            std::array<re2::StringPiece, 3> g;
            if (search(feed_speed_pattern(), piece, g)) {
                // The spindle speed is matched but deliberately not taken over.
                if (auto feed = parse_signed<std::int64_t>(view_of(g[1]))) state.feed_rate = feed;
            }
        } else if (piece.starts_with("Bf:")) {
            std::array<re2::StringPiece, 3> g;
            if (search(buffer_pattern(), piece, g)) {
                auto blocks = parse_signed<std::int64_t>(view_of(g[1]));
                auto bytes = parse_signed<std::int64_t>(view_of(g[2]));
                if (blocks && bytes) {
                    state.buffer_available = blocks;
                    state.buffer_rx_available = bytes;
                }
            }
        }
    }

    // Only positions from this report are in inches; those kept from the base are already mm.
    if (report_in_inches) {
        auto to_mm = [](Position& p) {
            for (auto& v : p)
                if (v) *v *= kMillimetresPerInch;
        };
        if (machine_seen) to_mm(state.machine_pos);
        if (work_seen) to_mm(state.work_pos);
        if (wco_seen) to_mm(state.wco);
    }

    // Bring all three lists to a common length (at least three axes); padding is 0.0, while
    // entries already absent stay absent.
    std::size_t n = std::max({std::size_t{3}, state.machine_pos.size(), state.work_pos.size(),
                              state.wco.size()});
    for (Position* p : {&state.machine_pos, &state.work_pos, &state.wco}) p->resize(n, 0.0);

    // Derive the position the report left out: work = machine - offset, machine = work + offset,
    // and the offset itself when both positions came in the same report.
    auto minus = [](double a, double b) { return a - b; };
    auto plus = [](double a, double b) { return a + b; };
    if (machine_seen) {
        if (!wco_seen && work_seen && complete(state.machine_pos) && complete(state.work_pos))
            state.wco = combine(state.machine_pos, state.work_pos, minus);
        if (complete(state.machine_pos) && complete(state.wco)) {
            state.work_pos = combine(state.machine_pos, state.wco, minus);
            return state;
        }
    }
    if (work_seen && complete(state.work_pos) && complete(state.wco))
        state.machine_pos = combine(state.work_pos, state.wco, plus);
    return state;
}

}  // namespace quillrace::grbl::parser
