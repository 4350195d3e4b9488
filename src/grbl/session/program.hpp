// Where a job reads its program from: the caller's text in memory, or a file read from disk as
// the job goes (never whole), so that a program of tens of millions of lines streams in bounded
// memory. A job reads its program more than once (the first pass that checks it, the stream,
// the line an outcome quotes), each time through a reader of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "grbl/result.hpp"
#include "grbl/session/error.hpp"

namespace quillrace::grbl {

// A program's text, held once for as long as a job needs it: `text` views memory that `owner`
// keeps alive (the caller's string object, say), so a job never copies a program whole nor
// keeps its lines as strings of their own.
struct JobText {
    std::shared_ptr<const void> owner;
    std::string_view text;

    // Owns `text` itself.
    static JobText copy_of(std::string text);
};

// One pass over a program's lines from its first; a line is split exactly as JobLineCursor
// splits text (LF ends a line, a CR right before it goes with it, a final LF starts no line).
// A reader that cannot read on throws ProgramReadError: a program is never cut short silently.
class LineReader {
public:
    virtual ~LineReader() = default;
    virtual bool next(std::string_view& line) = 0;  // view valid until the next call
};

// A program a job can read from the start as often as it needs (check pass, stream, outcome).
class ProgramSource {
public:
    virtual ~ProgramSource() = default;
    virtual std::unique_ptr<LineReader> open() const = 0;
};

// A read of the program's file failed part-way (an I/O error, say).
class ProgramReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes a file reader asks for at a time; a longer line grows its buffer as far as that
// line only.
inline constexpr std::size_t kProgramChunk = 64 * 1024;

std::shared_ptr<const ProgramSource> text_program(JobText text);  // in memory, as today
// The file at `path`, opened now (a missing or unreadable file is an error here, with errno
// left as the failed call set it, and a directory fails as EISDIR); every reader reads the file
// opened here, with a position of its own, `chunk` bytes at a time.
Expected<std::shared_ptr<const ProgramSource>, SessionError> file_program(const std::string& path);
Expected<std::shared_ptr<const ProgramSource>, SessionError> file_program(const std::string& path,
                                                                          std::size_t chunk);
// A file the caller already opened, by a descriptor the source then owns (an anonymous
// temporary file holding a spooled program, say); it is closed once the source and its last
// reader are gone.
std::shared_ptr<const ProgramSource> descriptor_program(int fd, std::size_t chunk = kProgramChunk);

}  // namespace quillrace::grbl
