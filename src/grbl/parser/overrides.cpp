// Control fields of a status report: override values, input pins, accessory state.
#include "grbl/parser/overrides.hpp"

#include <utility>

#include "grbl/parser/numbers.hpp"

namespace quillrace::grbl::parser {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An override percentage: the controller keeps it in one byte.
std::optional<int> percentage(std::string_view text) {
    // An empty text or a leading sign is refused before conversion, so "+50" and "-5" both fail;
    // after conversion anything above 255 fails, e.g. "120" passes and "300" gives an empty
    // optional.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto v = parse_signed<int>(text);
    if (!v || *v > 255) return std::nullopt;
    return v;
}

std::optional<OverrideValues> parse_overrides(std::string_view values) {
    int parsed[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = values.find(',');
        // The first two values must each end at a comma and the third must not: "100,100" fails at
        // the third value, "1,2,3,4" fails because a comma is left.
        if ((i < 2) != (comma != std::string_view::npos)) return std::nullopt;
        auto v = percentage(values.substr(0, comma));
        if (!v) return std::nullopt;
        parsed[i] = *v;
        if (comma != std::string_view::npos) values.remove_prefix(comma + 1);
    }
    return OverrideValues{parsed[0], parsed[1], parsed[2]};
}

// Pin and accessory fields are short runs of upper-case letters.
std::optional<std::string> letters(std::string_view text) {
    // Empty text passes and gives an empty string.
    for (char c : text)
        if (c < 'A' || c > 'Z') return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<ControlFields> parse_control_fields(std::string_view report) {
    if (report.size() < 2 || report.front() != '<' || report.back() != '>') return std::nullopt;
    std::string_view body = report.substr(1, report.size() - 2);

    ControlFields out;
    // A report without `Pn:` leaves this empty string ("no pin"); an unreadable `Pn:` field turns
    // it back into an empty optional, and a later `Pn:` replaces an earlier one.
    out.pins = std::string();
    bool saw_overrides = false;
    std::optional<std::string> accessories;
    bool state_word = true;
    // `<=` also visits the piece after a trailing bar, which is empty and skipped.
    for (std::size_t start = 0; start <= body.size();) {
        std::size_t bar = body.find('|', start);
        if (bar == std::string_view::npos) bar = body.size();
        const std::string_view piece = body.substr(start, bar - start);
        start = bar + 1;
        if (piece.empty()) continue;
        // Only the first non-empty piece (the state word) is skipped; std::exchange returns true
        // once and then false.
        if (std::exchange(state_word, false)) continue;
        if (starts_with(piece, "Ov:")) {
            // An unreadable `Ov:` field leaves overrides empty and does not count as seen.
            if (auto v = parse_overrides(piece.substr(3))) {
                out.overrides = v;
                saw_overrides = true;
            }
        } else if (starts_with(piece, "Pn:")) {
            out.pins = letters(piece.substr(3));
        } else if (starts_with(piece, "A:")) {
            // Unlike `Pn:`, an unreadable `A:` field is ignored and keeps any earlier readable
            // one.
            if (auto v = letters(piece.substr(2))) accessories = std::move(v);
        }
    }
    // Example: `Ov:` without `A:` gives an empty string; `A:` alone is still reported; with
    // neither, accessories stay an empty optional.
    if (accessories) out.accessories = std::move(accessories);
    else if (saw_overrides) out.accessories = std::string();
    return out;
}

}  // namespace quillrace::grbl::parser
