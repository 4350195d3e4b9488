// Comment stripping and realtime-command splitting (see gcode_text.hpp).
#include "grbl/parser/gcode_text.hpp"

#include "grbl/parser/chars.hpp"

namespace quillrace::grbl::parser {

namespace {

// A plain loop: string_view::find_first_of costs several times more on job-sized lines.
bool has_comment_char(std::string_view line) {
    for (char c : line)
        if (c == '(' || c == ';') return true;
    return false;
}

}  // namespace

void strip_gcode_comments(std::string_view line, std::string& out) {
    out.clear();
    // Fast path: nothing to remove but surrounding whitespace.
    if (!has_comment_char(line)) {
        out.assign(trim(line));
        return;
    }
    // A comment runs from a `(` to the next `)`. If the first remaining `(` has no `)` after it,
    // no later one has either, so the rest of the line stays as it is. A `;` outside comments
    // ends the line.
    std::string_view rest = line;
    while (!rest.empty()) {
        std::size_t open = rest.find('(');
        std::size_t close = open == std::string_view::npos ? open : rest.find(')', open + 1);
        std::string_view kept = close == std::string_view::npos ? rest : rest.substr(0, open);
        std::size_t semi = kept.find(';');
        if (semi != std::string_view::npos) {
            out.append(kept.substr(0, semi));
            break;
        }
        out.append(kept);
        if (close == std::string_view::npos) break;
        rest.remove_prefix(close + 1);
    }
    std::string_view trimmed = trim(out);
    if (trimmed.size() != out.size()) {
        std::size_t start = static_cast<std::size_t>(trimmed.data() - out.data());
        out.erase(start + trimmed.size());
        out.erase(0, start);
    }
}

std::string strip_gcode_comments(std::string_view line) {
    std::string out;
    strip_gcode_comments(line, out);
    return out;
}

bool is_realtime_command(std::string_view line) {
    return line == "?" || line == "~" || line == "!";
}

RealtimeSplit split_realtime_commands(std::span<const std::string> lines) {
    RealtimeSplit split;
    for (const std::string& line : lines)
        (is_realtime_command(line) ? split.realtime : split.gcode).push_back(line);
    return split;
}

}  // namespace quillrace::grbl::parser
