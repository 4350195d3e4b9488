// What may be written to the controller as a line (see sendable.hpp).
#include "grbl/session/sendable.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "grbl/parser/gcode_text.hpp"
#include "grbl/session/job.hpp"

namespace quillrace::grbl {

namespace {

// A realtime byte as a refusal names it: the ASCII ones by their command, the others for what
// they are (GRBL takes every byte from 0x80 up out of the line, acting on those it knows).
std::string describe_realtime_byte(std::uint8_t b) {
    const char* command = nullptr;
    switch (b) {
        case '?': command = "status-query"; break;
        case '!': command = "feed-hold"; break;
        case '~': command = "cycle-start"; break;
        case 0x18: command = "soft-reset"; break;
        default: break;
    }
    if (!command)
        return fmt::format(
            "0x{:02X}, a non-ASCII byte that GRBL reads as a realtime command wherever it "
            "appears",
            b);
    const std::string name = b >= 0x21 && b < 0x7F
                                 ? fmt::format("'{}' (0x{:02X})", static_cast<char>(b), b)
                                 : fmt::format("0x{:02X}", b);
    return fmt::format("{}, the {} realtime command, which GRBL acts on wherever it appears",
                       name, command);
}

}  // namespace

std::optional<Unsendable> find_unsendable(std::span<const std::string> pieces,
                                          std::size_t rx_buffer_size) {
    for (const std::string& piece : pieces) {
        for (const char c : piece)
            if (parser::is_realtime_byte(static_cast<std::uint8_t>(c)))
                return Unsendable{static_cast<std::uint8_t>(c), 0};
        if (piece.size() + 1 > rx_buffer_size) return Unsendable{std::nullopt, piece.size() + 1};
    }
    return std::nullopt;
}

SessionError refusal(const Unsendable& why, std::string_view subject, std::size_t rx_buffer_size) {
    if (why.realtime_byte)
        return SessionError::invalid_input(fmt::format(
            "{} holds the byte {}", subject, describe_realtime_byte(*why.realtime_byte)));
    return SessionError::invalid_input(fmt::format(
        "{} is {} bytes long with its line feed; the controller's receive buffer holds {}",
        subject, why.size, rx_buffer_size));
}

Expected<std::string, SessionError> prepare_command(std::string_view text,
                                                    std::string_view subject,
                                                    std::size_t rx_buffer_size) {
    if (has_line_break(text))
        return Unexpected(SessionError::other(fmt::format("{} must not contain a line break: {}",
                                                          subject, quoted_literal(text))));
    // Without a carriage return the text is at most one piece.
    std::vector<std::string> pieces = job_line_pieces(text);
    if (auto why = find_unsendable(pieces, rx_buffer_size))
        return Unexpected(refusal(*why, subject, rx_buffer_size));
    return pieces.empty() ? std::string() : std::move(pieces.front());
}

std::optional<std::string> dialect_refusal(const Dialect& dialect) {
    if (auto breaks = dialect.line_break_error()) return breaks;
    // A template's length depends on the values it is rendered with: only its bytes count here.
    constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max() - 1;
    auto check = [&](const std::string& text, const std::string& subject) {
        std::optional<std::string> why;
        if (auto prepared = prepare_command(text, subject, kAnyLength); !prepared)
            why = prepared.error().display();
        return why;
    };
    for (const auto& [key, field] : kDialectTemplates)
        if (auto why = check(dialect.*field, fmt::format("dialect template '{}'", key))) return why;
    if (dialect.emergency_stop)
        if (auto why = check(*dialect.emergency_stop, "dialect template 'emergency_stop'"))
            return why;
    for (const std::string& command : dialect.safety_off_commands)
        if (auto why = check(command, "dialect 'safety_off_commands' entry")) return why;
    return std::nullopt;
}

}  // namespace quillrace::grbl
