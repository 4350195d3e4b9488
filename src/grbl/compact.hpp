// The compact wire form of a program: each line rewritten, knowing the modal state so far, into
// the shortest text the controller reads as the same block, line for line (a line that says
// nothing new becomes empty; an empty line is not written by a job, and the numbering of every
// other line stays the program's own, so errors and progress still name the original lines).
//
// What it does to a line it understands (see docs/compact.md for the whole argument):
//   - drops spaces, and words that repeat the modal state (G1 after G1, G90 in G90, an F or S
//     equal to the one in force, M3 while M3 is on, an axis word equal to the current position);
//   - writes numbers in their shortest form that the controller's own number reader turns into
//     the very same float (`0.500` -> `.5`), checked by running that reader, once as the AVR
//     computes it (float arithmetic) and once as the host simulator does (double intermediates);
//   - with the machine's resolution and its offsets given exactly, rounds coordinates of
//     absolute moves to the shortest text whose step count (lround of the float target times
//     steps per mm) is the same as the original's;
//   - with merging on, joins consecutive collinear feed moves of the same power and feed.
// Every other line (arcs, G10, G28, G30, G38.x, G53, G92, dwells, `$` commands, program ends,
// unknown words, anything the controller would refuse) goes out as it is, and the state known
// before it is forgotten.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillrace::grbl {

// The controller's offsets, exactly as the floats it holds: the six work coordinate systems
// (G54 to G59), the G92 offset and the tool length offset.
struct CompactOffsets {
    std::array<std::array<float, 3>, 6> work{};
    std::array<float, 3> g92{};
    float tool_length = 0.0f;
    int active = 0;  // the system in force when the program starts: 0 for G54 ... 5 for G59
    std::array<bool, 6> known{true, true, true, true, true, true};  // which of `work` are given
};

struct CompactOptions {
    // Consecutive collinear G1 moves with the same feed and power become one.
    bool merge = false;
    // $100-$102. Rounding needs both these and the offsets: the step count of a target depends
    // on the offsets added to it.
    std::optional<std::array<float, 3>> steps_per_mm;
    std::optional<CompactOffsets> offsets;
};

struct CompactStats {
    std::size_t lines = 0;
    std::size_t untouched = 0;  // lines passed on as they are (comment-only and blank ones too)
    std::size_t emptied = 0;    // lines that became empty (nothing new, or merged into a later one)
    std::size_t merged = 0;     // lines whose move was joined to the next line's
    std::size_t rounded = 0;    // coordinates written shorter than their exact form
    std::size_t bytes_in = 0;   // what a job writes for the program: its lines without comments
    std::size_t bytes_out = 0;  // and without blank ones, each with its line feed
    friend bool operator==(const CompactStats&, const CompactStats&) = default;
};

// The compact transform one line at a time, in memory bounded by a fixed window of lines.
// Exactly one output line per input line, in order. An output line is final once no later line
// can change it: a rounded coordinate goes back to its exact word when something reads the float
// position, and a merge run is written on its last line. A line still open when it falls
// `window` lines behind the newest is made final the safe way: its rounded words go back to
// their exact form and a merge run on it is written as it stands (the next line starts a new
// run). Below the window the output is the same as with the whole program at hand.
class CompactStream {
public:
    // Lines from the oldest one a later line may still change to the newest: 4096 keeps a few
    // hundred kilobytes at most, yet is far more than any real program needs between a rounded
    // word and the line that reads its position (most repair or replace it within a few lines).
    static constexpr std::size_t kWindow = 4096;

    explicit CompactStream(const CompactOptions& options);
    CompactStream(const CompactOptions& options, std::size_t window);  // a window of its own
    ~CompactStream();
    CompactStream(CompactStream&&) noexcept;
    CompactStream& operator=(CompactStream&&) noexcept;

    void push(std::string_view line);   // the program's next line
    bool pop(std::string& out);         // the next output line that is final (no line feed)
    void finish();                      // after the last line: every remaining line is final
    const CompactStats& stats() const;  // bytes_in/bytes_out counted as lines pass
    std::size_t held() const;           // output lines not yet taken by pop

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The program in compact form: one output line (ended by a line feed) for each line of `text`
// as jobs split it (JobLineCursor).
std::string compact_program(std::string_view text, const CompactOptions& options,
                            CompactStats* stats = nullptr);

// One number as the controller's reader (read_float) computes it from `text` (an optional sign,
// then digits with at most one point), on the AVR (float arithmetic) and on a host build (its
// scale factors are doubles). Empty without a digit or with anything left over.
struct GrblFloat {
    float avr = 0.0f;
    float host = 0.0f;
    friend bool operator==(const GrblFloat&, const GrblFloat&) = default;
};
std::optional<GrblFloat> grbl_read_float(std::string_view text);

}  // namespace quillrace::grbl
