// Job streaming: a whole G-code program written to the controller line by line under character
// counting, as a task of its own, with progress carried by each line's operation index, stop
// checks before every line, a final wait for every acknowledgement and one report of how it
// ended. Raw execution streams its G-code lines through the same routine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "grbl/compact.hpp"
#include "grbl/session/program.hpp"
#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

using OpLineMap = std::unordered_map<std::uint64_t, std::uint64_t>;

// What one job streams: the program (its lines, blank and comment-only ones included, are those
// split_job_lines makes of it, so that indices match the host's numbering), which line belongs
// to which operation, and the estimated duration in seconds of each operation.
struct JobInput {
    std::shared_ptr<const ProgramSource> program;
    // The program as the caller gave it, line for line like `program`, when that differs (raw
    // execution streams a rewritten copy, a compact job its compact form): an outcome quotes
    // its lines.
    std::shared_ptr<const ProgramSource> source;
    std::size_t total = 0;  // the program's number of lines
    OpLineMap op_line_map;
    std::vector<double> op_estimates;
    // Written lines whose acknowledgement also completes later operations, up to the one given
    // (the lines of those operations are all blank or comment lines); filled by run_job.
    OpLineMap op_done_through;
    // Each line is its own operation (a program read from a file): line i is operation i, and
    // a written line's acknowledgement also completes the lines after it that write nothing,
    // found by reading ahead as the job streams, so no map of the lines is kept.
    bool lines_are_operations = false;
    // The job ends when the machine has stopped (a status report, from a query written after
    // the last acknowledgement, says Idle with the planner and receive buffer empty where it
    // reports them), not at the last acknowledgement.
    bool wait_for_idle = false;
    // Where the whole program is read once the job has ended (the count of lines acknowledged,
    // the line an outcome quotes), a pool for blocking work; none: in place.
    std::optional<asio::any_io_executor> blocking;
};

// Splits a program into lines at each line feed; a carriage return directly before a line feed
// goes with it; a final line feed does not start an empty last line; "" gives no lines.
Lines split_job_lines(std::string_view gcode);

// The same lines one at a time, without storing them: each view points into the text.
class JobLineCursor {
public:
    explicit JobLineCursor(std::string_view text) : rest_(text) {}
    // The next line; false after the last.
    bool next(std::string_view& line);
    // True while a line is left.
    bool more() const { return !rest_.empty(); }

private:
    std::string_view rest_;
};

// The pieces one program line is written as: the line without its comments, cut at every
// carriage return left inside it (the controller ends a line at CR as at LF, so each piece must
// be a counted line of its own), each piece trimmed and cut at a `(` left unclosed (the rest of
// the piece is a comment), empty pieces and lone `%` tape markers dropped.
std::vector<std::string> job_line_pieces(std::string_view line);

// True for a line GRBL reads as "$C" (it drops spaces and upper-cases letters): the toggle of
// check mode, which a program must not hold (run in a job it would leave the rest only parsed;
// in a check it would end check mode and run the rest).
bool toggles_check_mode(std::string_view piece);
// The same into `out`, reusing its strings (and `scratch`) so that streaming allocates nothing
// per line once warmed up. Returns the number of pieces; `out` may hold more, unused, entries.
std::size_t job_line_pieces(std::string_view line, std::vector<std::string>& out,
                            std::string& scratch);

// Why the program line numbered `number` (1-based), written as these pieces, cannot be sent
// (see sendable.hpp: a realtime byte, or too long for the receive buffer); none when it can.
std::optional<SessionError> refuse_job_line(std::span<const std::string> pieces,
                                            std::size_t number, std::size_t rx_buffer_size);

// Rewrites each line in place as the pieces it is written as, joined by carriage returns (a
// blank line stays blank, so indices keep matching the host's numbering), and checks that every
// piece can be sent: it holds no byte the controller acts on as a realtime command (`?`, `!`,
// `~`, 0x18, 0x80 and up: they would act even inside a line) and, with its line feed, fits into
// a receive buffer of `rx_buffer_size` bytes (a longer line never fits). The first line that
// cannot be sent is refused with an InvalidInput error naming its 1-based number; nothing should
// then be written. Streaming a prepared line yields the same pieces again.
std::optional<SessionError> prepare_job_lines(Lines& lines, std::size_t rx_buffer_size);

// Prepares the shared state for a job made current by `SessionShared::begin_job`: clears the
// hold flag, the job error and the poll count, and shows the device as running. Lines still
// pending from before stay counted: the controller still holds them.
void start_job(SessionShared& s);

// The body of the job task: streams `job` (number `number` of the session), drains, reports
// the ending and returns it (the acknowledged count and the line's text are filled in by
// run_job_task). Runs cancel itself when the job ends with an error that is not the consequence
// of a cancel.
asio::awaitable<JobOutcome> stream_job(SessionShared& s, const JobInput& job, std::uint64_t number);

// Which caller a job task serves (it names the task's faults in the log).
enum class JobKind { Program, Raw };

// Called once the previous job has ended, just before the new one is prepared.
using JobStartHook = std::function<void()>;

// Runs `job` as the session's job task: waits until the previous job task has ended, prepares
// the state (start_job), starts and registers the task, waits for it to end and unregisters it.
// Job starts are serialised, so two jobs never stream at once and a new job never resets the
// state of one still running. A fault of the task's own (not an abort) is logged and fails the
// job. Returns the outcome once the job's cancel, if it has one, has finished too (so the count
// of acknowledged lines is final), after raising job_ended with it.
//
// Given a stop, giving the job up cancels it as `cancel` does (soft reset, safety commands) if
// it is still running, and keeps it from starting if it has not started yet.
asio::awaitable<JobOutcomePtr> run_job_task(std::shared_ptr<SessionShared> s, JobInput job,
                                         JobKind kind, JobStartHook on_start = {},
                                         StopPtr stop = nullptr);

// The whole `run`: checks the program and runs it as the job task. Completes with the job's
// outcome when the task has ended. A program with a line that cannot be sent safely is refused
// (InvalidInput) before anything is written or any state changes.
asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_job(std::shared_ptr<SessionShared> s,
                                                            std::string gcode,
                                                            OpLineMap op_line_map,
                                                            std::vector<double> op_estimates,
                                                            JobStartHook on_start = {},
                                                            StopPtr stop = nullptr,
                                                            bool wait_for_idle = false);
// The same for a program held elsewhere (it is not copied). `source`, when given, is the text
// the caller wrote, line for line like `program` (a compact form of it, say): outcomes quote it.
asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_job(std::shared_ptr<SessionShared> s,
                                                            JobText program, OpLineMap op_line_map,
                                                            std::vector<double> op_estimates,
                                                            JobStartHook on_start = {},
                                                            StopPtr stop = nullptr,
                                                            bool wait_for_idle = false,
                                                            std::optional<JobText> source = {});

// The first pass over a program read from a source: counts its lines and checks each as
// prepare_job_lines does. Stops early, with the lines counted so far, once `stop` is given up.
// A line that cannot be sent is refused (InvalidInput); a read that fails is an error too.
Expected<std::size_t, SessionError> check_program(const ProgramSource& program,
                                                  std::size_t rx_buffer_size,
                                                  const OperationStop* stop = nullptr);

// The first pass of a compact job over a program read from a source: each line goes through
// CompactStream (one output line per line, the motion unchanged), and the output lines are
// checked as check_program checks lines and written, each with a line feed, into an anonymous
// temporary file, the program the job then streams. Never cuts the program into pieces
// compacted on their own (the motion would change where they meet). Stops early once `stop`
// is given up.
struct CompactedProgram {
    std::size_t total = 0;
    std::shared_ptr<const ProgramSource> program;
};
Expected<CompactedProgram, SessionError> compact_source(const ProgramSource& program,
                                                        const CompactOptions& options,
                                                        std::size_t rx_buffer_size,
                                                        const OperationStop* stop = nullptr);

// `run` for a program read from a source as the job goes (a file): its lines are its own
// operations (see JobInput::lines_are_operations). The first pass (with `compact`, the
// compaction into a temporary file too) runs on `blocking` when given (it reads the whole
// program, which may take seconds), and the job starts once it is done; a stop given
// meanwhile ends that pass and the job starts no more. Outcomes quote the program's own lines.
asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_program_job(
    std::shared_ptr<SessionShared> s, std::shared_ptr<const ProgramSource> program,
    JobStartHook on_start = {}, StopPtr stop = nullptr, bool wait_for_idle = false,
    std::optional<asio::any_io_executor> blocking = std::nullopt,
    std::optional<CompactOptions> compact = std::nullopt);

}  // namespace quillrace::grbl
