// What may be written to the controller as a line, for every writer alike: job lines, single
// commands, the text arguments of the machine operations and the dialect's templates. A line is
// cleaned as a job line is (job_line_pieces: comments stripped, surrounding whitespace trimmed)
// and refused when what is left holds a byte the controller acts on at once as a realtime
// command wherever it appears (`?`, `!`, `~`, 0x18 and every byte from 0x80 up), or when it can
// never fit the controller's receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "grbl/dialect.hpp"
#include "grbl/result.hpp"
#include "grbl/session/error.hpp"

namespace quillrace::grbl {

// Why one line cannot be written: the first realtime byte in it, or else its size with the line
// feed when that exceeds the receive buffer.
struct Unsendable {
    std::optional<std::uint8_t> realtime_byte;
    std::size_t size = 0;
};

// Checks the pieces one line is written as (see job_line_pieces); none when all can be written.
std::optional<Unsendable> find_unsendable(std::span<const std::string> pieces,
                                          std::size_t rx_buffer_size);

// The refusal (InvalidInput) as a sentence about `subject`, the text's name for the caller
// ("line 3", "command", "setting value").
SessionError refusal(const Unsendable& why, std::string_view subject, std::size_t rx_buffer_size);

// One command as it is written, without its line feed: a text holding a line break is refused
// (Other: it would be two lines for one counted entry); the rest is cleaned as a job line is and
// refused as above. A text that is only a comment gives the empty line.
Expected<std::string, SessionError> prepare_command(std::string_view text,
                                                    std::string_view subject,
                                                    std::size_t rx_buffer_size);

// Why the dialect's texts cannot be taken: one of them holds a line break, or a realtime byte
// outside a comment (placeholders are filled in later and checked with the command).
std::optional<std::string> dialect_refusal(const Dialect& dialect);

}  // namespace quillrace::grbl
