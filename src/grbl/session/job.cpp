// Job streaming: the job task, its preparation and its registration.
#include "grbl/session/job.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <asio/post.hpp>

#include "async/completion.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "grbl/parser/gcode_text.hpp"
#include "grbl/session/cancel.hpp"
#include "grbl/session/recovery.hpp"
#include "grbl/session/sendable.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr auto T = log::kSessionTarget;

constexpr std::size_t kProgressLogEvery = 500;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool in_alarm(SessionShared& s) {
    return s.with_state([](DeviceState& st) { return st.status == DeviceStatus::Alarm; });
}

std::string_view trim(std::string_view v) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

// How the line loop ended.
enum class LoopEnd {
    AllLines,    // every line processed
    StopCheck,   // cancel, job error or alarm seen before a line (or while waiting for space)
    AfterWrite,  // job error or alarm seen right after a write, or the line was given up
    WriteSide,   // not connected, or the write failed: no drain, the job error slot untouched
};

// A finished job has had every line acknowledged, so every operation of its map is done: those
// after the last written line (made only of blank or comment lines) are reported here, after
// the ones the acknowledgements reported.
void report_remaining_operations(SessionShared& s, const JobInput& job) {
    std::int64_t last = job.lines_are_operations ? static_cast<std::int64_t>(job.total) - 1 : -1;
    for (const auto& entry : job.op_line_map)
        last = std::max(last, static_cast<std::int64_t>(entry.second));
    for (std::int64_t i = s.last_fired_op_index() + 1; i <= last; ++i) {
        QR_LOG(Level::Debug, T, "Firing on_command_done for op_index {}", i);
        s.events->on_command_done(i);
    }
    if (last > s.last_fired_op_index()) s.set_last_fired_op_index(last);
}

// The written lines whose acknowledgement also completes later operations: those whose lines,
// up to the next written line, are all blank or comment lines (and so are done once the lines
// before them are), provided the next written line belongs to a later operation or there is
// none. `written` tells, line by line, whether a line writes anything. Operation numbers are
// taken to rise with the lines, as progress reporting assumes.
OpLineMap operations_carried(const std::vector<bool>& written, const OpLineMap& op_line_map) {
    OpLineMap carried;
    if (op_line_map.empty()) return carried;
    std::optional<std::uint64_t> skipped;  // highest operation of unwritten lines up to the next
                                           // written line
    bool last_written = true;              // no written line follows
    std::optional<std::uint64_t> next_op;  // the operation of the next written line
    for (std::size_t i = written.size(); i-- > 0;) {
        const auto it = op_line_map.find(i);
        const std::optional<std::uint64_t> op =
            it == op_line_map.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
        if (!written[i]) {
            if (op) skipped = std::max(skipped.value_or(0), *op);
            continue;
        }
        if (skipped && (last_written || (next_op && *skipped < *next_op)) &&
            (!op || *skipped > *op))
            carried[i] = *skipped;
        last_written = false;
        next_op = op;
        skipped.reset();
    }
    return carried;
}

// Idle, or in check mode, where nothing moves.
bool machine_stopped(std::string_view word) { return word == "Idle" || word == "Check"; }

// After the last acknowledgement the machine still works through its planner: waits until a
// status report answering a query written after that says Idle and, where the report carries
// "Bf:", shows the planner and receive buffer empty. Returns early on a cancel, a
// job error or an alarm (the job's ending reports them); records a lost link, a device that no
// longer answers, and the Alarm state.
asio::awaitable<bool> wait_for_machine_stop(SessionShared& s, std::uint64_t link) {
    QR_LOG(Level::Debug, T, "All lines acknowledged. Waiting for the machine to stop.");
    const async::Duration interval = async::to_duration(s.config.status_poll_interval);
    std::uint32_t unanswered = 0;
    for (;;) {
        if (in_alarm(s)) {
            s.set_job_error_if_empty(SessionError::device("Machine entered ALARM state during job."),
                                     JobStop::Alarm);
            co_return false;
        }
        if (job_must_stop(s)) co_return false;
        if (link_lost(s, link)) {
            s.set_job_error_if_empty(
                SessionError::connection("Serial transport disconnected during job."),
                JobStop::LinkLost);
            co_return false;
        }
        if (co_await s.poll_status_once()) {
            unanswered = 0;
            // (Every line was acknowledged, so each has left the receive buffer for the planner;
            // an acknowledgement lost on the way changes nothing about the machine.)
            if (machine_stopped(s.last_state_word()) && s.buffers_reported_empty()) {
                QR_LOG(Level::Debug, T, "The machine has stopped.");
                co_return true;
            }
        } else if (++unanswered >= s.config.unanswered_poll_limit) {
            s.set_job_error(SessionError::device(
                                "Device stopped responding during job (no reply to status polls)."),
                            JobStop::Stall);
            co_return false;
        }
        // A cancel or an error wakes the wait early.
        auto listener = s.flow.space_signal().listen();
        if (job_must_stop(s)) continue;
        (void)co_await listener.wait_for(interval);
    }
}

// Shows the state of the report that proved the machine stopped (Idle, or Check) in place of
// the Run the job showed for it.
void show_reported_stop(SessionShared& s) {
    const std::string word = s.last_state_word();
    const DeviceStatus reported = word == "Check" ? DeviceStatus::Check : DeviceStatus::Idle;
    std::optional<DeviceState> changed = s.with_state([&](DeviceState& st) {
        if (st.status != DeviceStatus::Run) return std::optional<DeviceState>();
        st.status = reported;
        return std::optional<DeviceState>(st);
    });
    if (changed) s.events->state_changed(*changed);
}

// Marks the job task's end whatever happens to its frame (return, fault or abort).
struct DoneOnExit {
    std::shared_ptr<JobDone> done;
    ~DoneOnExit() { done->set(); }
};

asio::awaitable<void> job_task_body(std::shared_ptr<SessionShared> s,
                                    std::shared_ptr<const JobInput> job, std::uint64_t number,
                                    std::shared_ptr<JobDone> done,
                                    std::shared_ptr<async::Completion> registered,
                                    std::shared_ptr<std::optional<JobOutcome>> outcome) {
    DoneOnExit on_exit{std::move(done)};
    // Start only once the task is registered, so that code in it knows it runs in the job task.
    co_await registered->wait();
    *outcome = co_await stream_job(*s, *job, number);
}
}  // namespace

bool JobLineCursor::next(std::string_view& line) {
    if (rest_.empty()) return false;
    const std::size_t lf = rest_.find('\n');
    line = rest_.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    return true;
}

Lines split_job_lines(std::string_view gcode) {
    Lines lines;
    JobLineCursor cursor(gcode);
    for (std::string_view line; cursor.next(line);) lines.emplace_back(line);
    return lines;
}

std::size_t job_line_pieces(std::string_view line, std::vector<std::string>& out,
                            std::string& scratch) {
    parser::strip_gcode_comments(line, scratch);
    std::size_t n = 0;
    auto add = [&](std::string_view piece) {
        // Every `(` the stripper left has no `)` after it: the controller takes the rest of the
        // line as a comment, and so do we (realtime bytes in it would otherwise still act).
        if (const std::size_t open = piece.find('('); open != std::string_view::npos)
            piece = trim(piece.substr(0, open));
        // A lone `%` marks the start or end of a program on tape; the controller rejects it.
        if (piece.empty() || piece == "%") return;
        if (n == out.size()) out.emplace_back();
        out[n++].assign(piece);
    };
    if (scratch.find('\r') == std::string::npos) {
        add(scratch);
        return n;
    }
    std::string_view rest = scratch;
    for (;;) {
        const std::size_t cr = rest.find('\r');
        add(trim(rest.substr(0, cr)));
        if (cr == std::string_view::npos) break;
        rest.remove_prefix(cr + 1);
    }
    return n;
}

std::vector<std::string> job_line_pieces(std::string_view line) {
    std::vector<std::string> pieces;
    std::string scratch;
    pieces.resize(job_line_pieces(line, pieces, scratch));
    return pieces;
}

bool toggles_check_mode(std::string_view piece) {
    std::string word;
    for (const char c : piece) {
        if (c == ' ' || c == '\t') continue;
        word.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        if (word.size() > 2) return false;
    }
    return word == "$C";
}

std::optional<SessionError> refuse_job_line(std::span<const std::string> pieces,
                                            std::size_t number, std::size_t rx_buffer_size) {
    for (const std::string& piece : pieces)
        if (toggles_check_mode(piece))
            return SessionError::invalid_input(fmt::format(
                "line {} is \"$C\", which would toggle check mode in the middle of the job",
                number));
    const std::optional<Unsendable> why = find_unsendable(pieces, rx_buffer_size);
    if (!why) return std::nullopt;
    return refusal(*why, fmt::format("line {}", number), rx_buffer_size);
}

namespace {
// Checks every line of `text` as prepare_job_lines does, without rewriting or keeping them;
// counts the lines into `total` and notes in `written` which of them write anything.
std::optional<SessionError> check_job_text(std::string_view text, std::size_t rx_buffer_size,
                                           std::size_t& total, std::vector<bool>& written) {
    std::vector<std::string> pieces;
    std::string scratch;
    JobLineCursor cursor(text);
    total = 0;
    for (std::string_view line; cursor.next(line);) {
        const std::size_t count = job_line_pieces(line, pieces, scratch);
        ++total;
        if (auto refused = refuse_job_line({pieces.data(), count}, total, rx_buffer_size))
            return refused;
        written.push_back(count > 0);
    }
    return std::nullopt;
}
}  // namespace

std::optional<SessionError> prepare_job_lines(Lines& lines, std::size_t rx_buffer_size) {
    std::vector<std::string> pieces;
    std::string scratch;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::size_t count = job_line_pieces(lines[index], pieces, scratch);
        if (auto refused = refuse_job_line({pieces.data(), count}, index + 1, rx_buffer_size))
            return refused;
        scratch.clear();
        for (std::size_t k = 0; k < count; ++k) {
            if (k > 0) scratch.push_back('\r');
            scratch.append(pieces[k]);
        }
        lines[index].assign(scratch);
    }
    return std::nullopt;
}

void start_job(SessionShared& s) {
    s.hold_requested.store(false);
    s.set_last_fired_op_index(-1);
    s.clear_job_error();
    s.unanswered_polls.store(0);
    // The count is left as it is: whatever is still pending is still in the controller's
    // receive buffer (an earlier command's line, say) until it is answered.
    std::optional<DeviceState> changed = s.with_state([](DeviceState& st) {
        bool change = st.error.has_value();
        st.error.reset();
        if (st.status != DeviceStatus::Alarm && st.status != DeviceStatus::Run) {
            st.status = DeviceStatus::Run;
            change = true;
        }
        return change ? std::optional<DeviceState>(st) : std::nullopt;
    });
    if (changed) s.events->state_changed(*changed);
}

namespace {
// The pieces a job writes, line by line: the current line's pieces, which of them goes next, and
// what the line carries (its operation, and the operations its acknowledgement completes). The
// line after the current one is read ahead (its pieces made), so that the end of the program
// is known without a count; a read that fails fails the job.
class JobPieces {
public:
    JobPieces(SessionShared& s, const JobInput& job)
        : s_(s), job_(job), lines_(job.program->open()) {
        read_ahead();
    }

    // True while the current line has a piece left to write.
    bool has_piece() const { return k_ < count_; }
    bool more_lines() const { return have_next_; }
    // Moves to the next line (which may write nothing), if there is one.
    void next_line() {
        if (!have_next_) return;
        std::swap(pieces_, next_pieces_);
        count_ = next_count_;
        index_ = next_index_++;
        k_ = 0;
        op_index_.reset();
        read_ahead();
        if (count_ == 0) return;
        if (job_.lines_are_operations) {
            // The lines up to the next written one write nothing: they are done once this one
            // is, and are passed over here (they need no stop check of their own).
            op_index_ = index_;
            while (have_next_ && next_count_ == 0) {
                ++next_index_;
                read_ahead();
            }
            done_through_ = next_index_ - 1;
            return;
        }
        if (!job_.op_line_map.empty()) {
            if (auto it = job_.op_line_map.find(index_); it != job_.op_line_map.end())
                op_index_ = it->second;
        }
        done_through_ = op_index_;
        if (!job_.op_done_through.empty()) {
            if (auto it = job_.op_done_through.find(index_); it != job_.op_done_through.end())
                done_through_ = it->second;
        }
    }
    // The next piece (valid until the next line is taken) and its size with its line feed.
    std::string_view piece() const { return pieces_[k_]; }
    std::size_t size() const { return pieces_[k_].size() + 1; }
    bool first_of_line() const { return k_ == 0; }
    bool last_of_line() const { return k_ + 1 == count_; }
    std::optional<std::uint64_t> op_index() const { return op_index_; }
    // The current line's number in the program, from 1.
    std::uint64_t line_number() const { return index_ + 1; }
    // The operation index the piece is charged with: a line's operations are reported done
    // only when all of it has been acknowledged, so only its last piece carries them.
    std::optional<std::uint64_t> charged_op() const {
        return last_of_line() ? done_through_ : std::nullopt;
    }
    void advance() { ++k_; }

private:
    void read_ahead() {
        std::string_view line;
        // No more lines than the first pass checked (a file written to meanwhile).
        if (next_index_ >= job_.total) {
            have_next_ = false;
            return;
        }
        try {
            have_next_ = lines_->next(line);
        } catch (const std::exception& e) {
            // The lines before stay written; the job fails (and is cancelled) as for any
            // other fault instead of ending as if the program ended here.
            have_next_ = false;
            s_.set_job_error_if_empty(
                SessionError::other(fmt::format("line {}: {}", next_index_ + 1, e.what())),
                JobStop::Fault);
            return;
        }
        if (have_next_) next_count_ = job_line_pieces(line, next_pieces_, scratch_);
    }

    SessionShared& s_;
    const JobInput& job_;
    std::unique_ptr<LineReader> lines_;
    std::size_t next_index_ = 0;
    std::size_t index_ = 0;
    std::size_t count_ = 0;
    std::size_t k_ = 0;
    std::vector<std::string> pieces_;
    bool have_next_ = false;
    std::size_t next_count_ = 0;
    std::vector<std::string> next_pieces_;
    std::string scratch_;
    std::optional<std::uint64_t> op_index_;
    std::optional<std::uint64_t> done_through_;
};
}  // namespace

asio::awaitable<JobOutcome> stream_job(SessionShared& s, const JobInput& job,
                                       std::uint64_t number) {
    const std::size_t total = job.total;
    std::size_t sent = 0;
    QR_LOG(Level::Debug, T, "Starting GRBL streaming job with {} lines.", total);

    // The link the job streams on; a link reopened meanwhile is a lost link for this job.
    const std::uint64_t link = s.link_generation.load();
    // A job started without a link (before connect(), or between two links) never had one.
    const SessionError disconnected = SessionError::connection(
        s.transport->is_connected() ? "Serial transport disconnected during job."
                                    : "Serial transport not connected: no line of the job was written.");
    LoopEnd end = LoopEnd::AllLines;
    std::optional<JobFault> write_failure;
    auto link_failure = [&](SessionError e) {
        return JobFault{JobStop::LinkLost, std::move(e), std::nullopt, std::nullopt,
                        s.cancel_requested.load()};
    };
    std::string batch;  // the lines of one write, each with its line feed
    StallEvidence evidence;
    JobPieces pieces(s, job);
    auto count_sent = [&](std::size_t lines) {
        for (; lines > 0; --lines)
            if (++sent % kProgressLogEvery == 0)
                QR_LOG(Level::Debug, T, "Streaming progress: {}/{} lines sent", sent, total);
    };
    for (;;) {
        // Every line is preceded by the stop checks, and so is every further piece of a line
        // cut at carriage returns (each piece is a counted line of the controller's own).
        if (!pieces.has_piece()) {
            if (!pieces.more_lines()) break;
            if (job_must_stop(s)) {
                end = LoopEnd::StopCheck;
                break;
            }
            // A line that writes nothing is neither written nor counted.
            pieces.next_line();
            continue;
        }
        if (!pieces.first_of_line() && job_must_stop(s)) {
            end = LoopEnd::StopCheck;
            break;
        }
        const std::size_t size = pieces.size();
        const async::Duration timeout = stall_timeout(s.config, pieces.op_index(), job.op_estimates);

        auto guard = co_await s.transport_lock.lock();
        if (link_lost(s, link)) {
            guard.unlock();
            write_failure = link_failure(disconnected);
            end = LoopEnd::WriteSide;
            break;
        }
        std::optional<StallAction> outcome;
        for (;;) {
            const JobWait wait = co_await wait_for_space_or_stop(s, size, timeout, link);
            if (wait == JobWait::Ready) break;
            if (wait == JobWait::Stopped) {
                end = LoopEnd::StopCheck;
                break;
            }
            if (wait == JobWait::LinkLost) {
                write_failure = link_failure(disconnected);
                end = LoopEnd::WriteSide;
                break;
            }
            if (co_await recover_buffer_stall(s, size, timeout, evidence) == StallAction::Retry)
                continue;
            outcome = StallAction::GiveUp;
            break;
        }
        if (outcome) {
            guard.unlock();
            // A cancel is not a failed recovery: the job then ends as cancelled.
            if (s.cancel_requested.load()) {
                end = LoopEnd::StopCheck;
            } else {
                const SessionError stall = SessionError::buffer_stall(
                    fmt::format("cannot get {} bytes of space", size));
                s.set_job_error_if_empty(SessionError::device(fmt::format(
                                             "Deadlock recovery failed: {}", stall.message)),
                                         JobStop::Stall);
                end = LoopEnd::AfterWrite;
            }
            break;
        }
        // The last look before the bytes go out: nothing is written once the job has to
        // stop. The fence makes a cancel that begins after this look wait for the write
        // before its soft reset goes out.
        SessionShared::JobWriteFence fence(s);
        if (end == LoopEnd::AllLines && job_must_stop(s)) end = LoopEnd::StopCheck;
        if (end != LoopEnd::AllLines) {
            guard.unlock();
            break;
        }

        // The line that had to wait goes out with every following one that fits into the
        // receive buffer now, in one write. Each is charged before the write, as a line of
        // its own, and each has passed the stop checks, as if written by itself.
        batch.clear();
        std::size_t lines_done = 0;  // lines whose last piece is in the batch
        bool ends_line = false;      // the batch's last piece ends its line
        for (;;) {
            s.flow.register_sent(pieces.piece(), pieces.size(), pieces.charged_op(), nullptr,
                                 JobLineRef{number, pieces.line_number(), pieces.last_of_line()});
            batch.append(pieces.piece());
            batch.push_back('\n');
            ends_line = pieces.last_of_line();
            if (ends_line) ++lines_done;
            pieces.advance();
            // The next piece, past lines that write nothing, behind the same stop checks.
            bool next = false;
            for (;;) {
                if (pieces.has_piece()) {
                    next = pieces.first_of_line() || !job_must_stop(s);
                    break;
                }
                if (!pieces.more_lines() || job_must_stop(s)) break;
                pieces.next_line();
            }
            if (!next || s.flow.would_overflow(pieces.size())) break;
        }
        auto written = co_await s.transport->write_lines(as_bytes(batch));
        fence.release();
        guard.unlock();
        if (!written) {
            // A link that went away says so the same way whichever side noticed first.
            write_failure = link_failure(
                written.error().kind == transport::TransportError::Kind::NotConnected
                    ? disconnected
                    : SessionShared::connection_error(written.error()));
            end = LoopEnd::WriteSide;
            break;
        }
        if (s.job_error() || in_alarm(s)) {
            // The line just written is not counted.
            count_sent(lines_done - (ends_line ? 1 : 0));
            end = LoopEnd::AfterWrite;
            break;
        }
        count_sent(lines_done);
        co_await async::yield();
    }

    std::optional<JobFault> result;
    bool seen_stopped = false;  // a report after the last acknowledgement showed it stopped
    if (end == LoopEnd::WriteSide) {
        result = std::move(write_failure);
    } else {
        if (end == LoopEnd::StopCheck) {
            QR_LOG(Level::Info, T,
                   "Job cancelled, errored, or machine in ALARM state. Stopping G-code sending.");
            if (in_alarm(s))
                s.set_job_error_if_empty(
                    SessionError::device("Machine entered ALARM state during job."),
                    JobStop::Alarm);
        }
        if (!s.cancel_requested.load() && !s.job_error()) {
            QR_LOG(Level::Debug, T, "All G-code sent. Waiting for all 'ok' responses.");
            for (;;) {
                if (s.flow.pending_count() == 0) break;
                if (job_must_stop(s)) break;
                const JobWait wait = co_await wait_for_drain_or_stop(
                    s, async::to_duration(s.config.stall_timeout_default), link);
                if (wait == JobWait::Ready) {
                    QR_LOG(Level::Debug, T, "All 'ok' responses received.");
                    break;
                }
                if (wait == JobWait::Stopped) continue;
                if (wait == JobWait::LinkLost) {
                    // The acknowledgements still owed can never arrive on another link.
                    s.set_job_error_if_empty(disconnected, JobStop::LinkLost);
                    break;
                }
                if (!co_await recover_drain_stall(s, evidence)) break;
            }
            if (job.wait_for_idle && !s.cancel_requested.load() && !s.job_error())
                seen_stopped = co_await wait_for_machine_stop(s, link);
        }
        result = s.take_job_fault();
    }

    if (result && !s.cancel_requested.load()) {
        QR_LOG(Level::Warn, T, "Job interrupted: {}; calling cancel()", result->error.display());
        std::optional<DeviceState> changed = s.with_state([&](DeviceState& st) {
            if (st.error) return std::optional<DeviceState>();
            st.error = DeviceError{-1, "Job Error", result->error.display()};
            return std::optional<DeviceState>(st);
        });
        if (changed) s.events->state_changed(*changed);
        (void)co_await cancel(s, true, link);
    }

    s.set_last_polled_status(DeviceStatus::Unknown);
    s.job_active.store(false);
    s.hold_requested.store(false);
    // While the job ran, Idle was shown as Run (the machine between two lines); the report
    // that proved it stopped is shown as it was once the job is over.
    if (seen_stopped) show_reported_stop(s);

    if (result) {
        QR_LOG(Level::Debug, T, "G-code streaming aborted at line {}/{}.", sent, total);
    } else if (!s.cancel_requested.load()) {
        report_remaining_operations(s, job);
        s.events->job_finished();
        QR_LOG(Level::Debug, T, "G-code streaming finished successfully ({}/{} lines).", sent,
               total);
    } else {
        QR_LOG(Level::Debug, T, "G-code streaming cancelled at line {}/{}.", sent, total);
    }

    // The outcome: a fault that came before any cancel failed the job; one that a cancel
    // brought about (its own reset, a link lost meanwhile) does not make it a failure.
    JobOutcome outcome;
    outcome.total = total;
    if (result && !(result->after_cancel && s.cancel_requested.load())) {
        outcome.ending = JobOutcome::Ending::Failed;
        outcome.reason = name(result->reason);
        outcome.line_number = result->line;
        outcome.error = result->device_error;
        outcome.message = result->error.display();
    } else if (s.cancel_requested.load()) {
        outcome.ending = JobOutcome::Ending::Cancelled;
        outcome.reason = "cancelled";
    }
    co_return outcome;
}

namespace {
// The line numbered `number` (from 1) of `program`; empty past its end.
std::string program_line(const ProgramSource& program, std::uint64_t number) {
    auto lines = program.open();
    std::string_view line;
    for (std::uint64_t i = 0; i < number; ++i)
        if (!lines->next(line)) return {};
    return std::string(line);
}

// How many lines of the program the job got through when its acknowledgements reached line
// `through`: that many, and the lines after it that write nothing (they are done once the line
// before them is), up to the next line that writes something.
std::uint64_t lines_through(const ProgramSource& program, std::uint64_t through,
                            std::uint64_t total) {
    auto lines = program.open();
    std::vector<std::string> pieces;
    std::string scratch;
    std::string_view line;
    std::uint64_t n = 0;
    for (; n < through && lines->next(line); ++n) {}
    while (n < total && lines->next(line) && job_line_pieces(line, pieces, scratch) == 0) ++n;
    return n;
}

// Fills in what the job knows only once it and its cancel are over: how far it got, the text
// of the line that caused the ending, and the message.
void complete_outcome(JobOutcome& outcome, const JobInput& job, const JobAcks& acks) {
    if (outcome.finished()) {
        outcome.acknowledged = outcome.total;
        return;
    }
    // The program is read again here; a file that can no longer be read leaves what cannot be
    // known out (the count then goes as far as the acknowledgements themselves).
    const std::uint64_t through = acks.through.load();
    try {
        outcome.acknowledged = lines_through(*job.program, through, outcome.total);
    } catch (const std::exception&) {
        outcome.acknowledged = through;
    }
    if (outcome.line_number) {
        try {
            outcome.line = program_line(job.source ? *job.source : *job.program,
                                        *outcome.line_number);
        } catch (const std::exception&) {
        }
    }
    const std::string counted =
        fmt::format("{} of {} lines acknowledged", outcome.acknowledged, outcome.total);
    if (outcome.ending == JobOutcome::Ending::Cancelled) {
        outcome.message = fmt::format("job cancelled ({})", counted);
        return;
    }
    std::string what = outcome.message;
    if (outcome.error && (outcome.reason == "error" || outcome.reason == "alarm"))
        what = fmt::format("{} {}: {}", outcome.reason, outcome.error->code, outcome.error->title);
    const std::string at =
        outcome.line_number ? fmt::format(" at line {} ({})", *outcome.line_number,
                                          outcome.line.value_or(""))
                            : std::string();
    outcome.message = fmt::format("job failed{}: {} ({})", at, what, counted);
}

// Runs `work` on `pool` and waits for it there without holding up the caller's thread (in
// place without a pool). `work` owns all it touches: a task aborted meanwhile leaves it to end
// on its own.
template <class Work>
asio::awaitable<void> run_blocking(std::optional<asio::any_io_executor> pool, Work work) {
    if (!pool) {
        work();
        co_return;
    }
    auto done = std::make_shared<async::Completion>();
    asio::post(*pool, [work = std::move(work), done]() mutable {
        work();
        done->complete();
    });
    co_await done->wait();
}

// complete_outcome, on the job's pool for blocking work when it has one (it reads the program
// from its start). (Arguments are named objects: GCC 12 mis-destroys temporaries in coroutine
// arguments.)
asio::awaitable<void> complete_outcome_of(JobOutcome& outcome,
                                          std::shared_ptr<const JobInput> job,
                                          std::shared_ptr<const JobAcks> acks) {
    if (!job->blocking || outcome.finished()) {
        complete_outcome(outcome, *job, *acks);
        co_return;
    }
    auto shared = std::make_shared<JobOutcome>(outcome);
    auto work = [shared, job, acks] { complete_outcome(*shared, *job, *acks); };
    std::optional<asio::any_io_executor> pool = job->blocking;
    co_await run_blocking(std::move(pool), std::move(work));
    outcome = std::move(*shared);
}

// Cancels job `number` as `cancel` does, provided it is still the session's current job and
// active: a job given up after it ended, or one that never started, is left alone.
asio::awaitable<void> cancel_given_up_job(std::shared_ptr<SessionShared> s, std::uint64_t number) {
    QR_LOG(Level::Info, T, "The caller gave job {} up; cancelling it.", number);
    if (auto r = co_await cancel(*s, false, std::nullopt, number); !r)
        QR_LOG(Level::Warn, T, "Cancelling the given-up job failed: {}", r.error().display());
}
}  // namespace

asio::awaitable<JobOutcomePtr> run_job_task(std::shared_ptr<SessionShared> s, JobInput job,
                                         JobKind kind, JobStartHook on_start, StopPtr stop) {
    auto input = std::make_shared<const JobInput>(std::move(job));
    auto done = std::make_shared<JobDone>();
    auto registered = std::make_shared<async::Completion>();
    auto result = std::make_shared<std::optional<JobOutcome>>();
    std::shared_ptr<JobAcks> acks;
    async::Task task;
    {
        // The end flag of the job started last is kept beside the slot: a cancel may already
        // have taken that job out of the slot while its task still runs.
        auto start_guard = co_await s->job_start_lock.lock();
        if (s->last_job_done) co_await s->last_job_done->wait();
        co_await s->wait_for_job_task();
        if (stop && stop->stopped()) {
            // Given up before it started: nothing was written, nothing needs undoing.
            JobOutcome outcome;
            outcome.ending = JobOutcome::Ending::Cancelled;
            outcome.reason = "cancelled";
            outcome.total = input->total;
            std::shared_ptr<const JobAcks> none = std::make_shared<const JobAcks>(0);
            co_await complete_outcome_of(outcome, input, std::move(none));
            auto shared = std::make_shared<const JobOutcome>(std::move(outcome));
            s->events->job_ended(shared);
            co_return shared;
        }
        // A reset, a check or the start of a link owns the link: the job starts after it
        // (they refuse to begin while a job runs, so its lines need no further gate).
        auto owner_gate = co_await s->link_owner_lock.lock();
        // An alarm known only from an older report (a "$X" answered since, say) is read back
        // before it stops the job.
        if (in_alarm(*s)) (void)co_await s->poll_status_once();
        // Also waits for every cancel begun before this point to finish its tail (reset,
        // safety commands, job_finished); a cancel begun later cancels this job.
        const std::uint64_t number = co_await s->begin_job();
        acks = std::make_shared<JobAcks>(number);
        s->track_job_acks(acks);
        if (on_start) on_start();
        start_job(*s);
        task = async::Task::spawn(s->executor,
                                  job_task_body(s, input, number, done, registered, result));
        s->register_job_task(JobTaskEntry{task, done});
        s->last_job_done = done;
        if (stop) {
            std::weak_ptr<SessionShared> weak = s;
            stop->on_stop([weak, number] {
                if (auto session = weak.lock())
                    async::Task::spawn(session->executor, cancel_given_up_job(session, number));
            });
        }
    }
    registered->complete();

    co_await task.join();
    s->unregister_job_task(done);
    // A cancel's tail (reset, safety commands) ends after the job task: the count of lines
    // acknowledged is final only once the controller has reset.
    co_await s->cancels_finished();

    JobOutcome outcome;
    if (*result) {
        outcome = std::move(**result);
    } else {
        outcome.ending = JobOutcome::Ending::Failed;
        outcome.reason = name(JobStop::Fault);
        outcome.total = input->total;
        outcome.message = "the job task ended without an outcome";
    }
    if (task.state() == async::Task::State::Failed) {
        const SessionError fault = SessionError::other(task.fault());
        if (kind == JobKind::Raw)
            QR_LOG(Level::Error, T, "Raw G-code terminated with error: {}", fault.display());
        else
            QR_LOG(Level::Error, T, "Job terminated with unexpected error: {}", fault.display());
        outcome.message = fault.display();
    }
    std::shared_ptr<const JobAcks> counted = acks;
    co_await complete_outcome_of(outcome, input, std::move(counted));
    auto shared = std::make_shared<const JobOutcome>(std::move(outcome));
    s->events->job_ended(shared);
    co_return shared;
}

asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_job(std::shared_ptr<SessionShared> s,
                                                            std::string gcode,
                                                            OpLineMap op_line_map,
                                                            std::vector<double> op_estimates,
                                                            JobStartHook on_start, StopPtr stop,
                                                            bool wait_for_idle) {
    return run_job(std::move(s), JobText::copy_of(std::move(gcode)), std::move(op_line_map),
                   std::move(op_estimates), std::move(on_start), std::move(stop), wait_for_idle);
}

asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_job(std::shared_ptr<SessionShared> s,
                                                            JobText program, OpLineMap op_line_map,
                                                            std::vector<double> op_estimates,
                                                            JobStartHook on_start, StopPtr stop,
                                                            bool wait_for_idle,
                                                            std::optional<JobText> source) {
    if (auto refused = s->refuse_if_observing("run jobs")) co_return Unexpected(std::move(*refused));
    JobInput job;
    job.wait_for_idle = wait_for_idle;
    if (source) job.source = text_program(std::move(*source));
    std::vector<bool> written;
    if (auto refused = check_job_text(program.text, s->flow.rx_buffer_size(), job.total, written)) {
        QR_LOG(Level::Error, T, "Job refused: {}", refused->display());
        co_return Unexpected(std::move(*refused));
    }
    job.program = text_program(std::move(program));
    job.op_line_map = std::move(op_line_map);
    job.op_done_through = operations_carried(written, job.op_line_map);
    job.op_estimates = std::move(op_estimates);
    written = {};
    co_return co_await run_job_task(std::move(s), std::move(job), JobKind::Program,
                                    std::move(on_start), std::move(stop));
}

Expected<std::size_t, SessionError> check_program(const ProgramSource& program,
                                                  std::size_t rx_buffer_size,
                                                  const OperationStop* stop) {
    constexpr std::size_t kStopCheckEvery = 4096;
    std::vector<std::string> pieces;
    std::string scratch;
    std::size_t total = 0;
    try {
        auto lines = program.open();
        for (std::string_view line; lines->next(line);) {
            const std::size_t count = job_line_pieces(line, pieces, scratch);
            ++total;
            if (auto refused = refuse_job_line({pieces.data(), count}, total, rx_buffer_size))
                return Unexpected(std::move(*refused));
            if (stop && total % kStopCheckEvery == 0 && stop->stopped()) break;
        }
    } catch (const std::exception& e) {
        return Unexpected(SessionError::other(fmt::format("line {}: {}", total + 1, e.what())));
    }
    return total;
}

Expected<CompactedProgram, SessionError> compact_source(const ProgramSource& program,
                                                        const CompactOptions& options,
                                                        std::size_t rx_buffer_size,
                                                        const OperationStop* stop) {
    constexpr std::size_t kStopCheckEvery = 4096;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    auto io_error = [](std::string_view what) {
        return SessionError::other(fmt::format(
            "the compact form could not be {}: {}", what,
            std::error_code(errno, std::system_category()).message()));
    };
    if (!file) return Unexpected(io_error("stored"));
    CompactStream stream(options);
    std::vector<std::string> pieces;
    std::string scratch;
    std::string out;
    std::size_t total = 0;
    std::size_t written = 0;
    // Checks and stores every output line that is final.
    auto drain = [&]() -> std::optional<SessionError> {
        while (stream.pop(out)) {
            ++written;
            const std::size_t count = job_line_pieces(out, pieces, scratch);
            if (auto refused = refuse_job_line({pieces.data(), count}, written, rx_buffer_size))
                return refused;
            out.push_back('\n');
            if (std::fwrite(out.data(), 1, out.size(), file.get()) != out.size())
                return io_error("stored");
        }
        return std::nullopt;
    };
    try {
        auto lines = program.open();
        for (std::string_view line; lines->next(line);) {
            ++total;
            stream.push(line);
            if (auto failed = drain()) return Unexpected(std::move(*failed));
            if (stop && total % kStopCheckEvery == 0 && stop->stopped()) break;
        }
    } catch (const std::exception& e) {
        return Unexpected(SessionError::other(fmt::format("line {}: {}", total + 1, e.what())));
    }
    stream.finish();
    if (auto failed = drain()) return Unexpected(std::move(*failed));
    if (std::fflush(file.get()) != 0) return Unexpected(io_error("stored"));
    const int fd = ::dup(::fileno(file.get()));
    if (fd < 0) return Unexpected(io_error("opened"));
    CompactedProgram compacted;
    compacted.total = written;
    compacted.program = descriptor_program(fd);
    return compacted;
}

asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_program_job(
    std::shared_ptr<SessionShared> s, std::shared_ptr<const ProgramSource> program,
    JobStartHook on_start, StopPtr stop, bool wait_for_idle,
    std::optional<asio::any_io_executor> blocking, std::optional<CompactOptions> compact) {
    if (auto refused = s->refuse_if_observing("run jobs")) co_return Unexpected(std::move(*refused));
    using Checked = Expected<CompactedProgram, SessionError>;
    auto checked = std::make_shared<std::optional<Checked>>();
    auto first_pass = [checked, program, stop, compact, rx = s->flow.rx_buffer_size()] {
        if (compact) {
            checked->emplace(compact_source(*program, *compact, rx, stop.get()));
            return;
        }
        auto lines = check_program(*program, rx, stop.get());
        if (!lines) {
            checked->emplace(Unexpected(std::move(lines).error()));
            return;
        }
        CompactedProgram same;
        same.total = *lines;
        checked->emplace(std::move(same));
    };
    std::optional<asio::any_io_executor> pool = blocking;
    co_await run_blocking(std::move(pool), std::move(first_pass));
    Checked lines = std::move(**checked);
    if (!lines) {
        QR_LOG(Level::Error, T, "Job refused: {}", lines.error().display());
        co_return Unexpected(std::move(lines).error());
    }
    // Built member by member: GCC 12 mis-destroys braced temporaries in coroutine arguments.
    // A compact job streams its compact form and quotes the program's own lines.
    JobInput job;
    if (lines->program) {
        job.source = program;
        job.program = std::move(lines->program);
    } else {
        job.program = std::move(program);
    }
    job.total = lines->total;
    job.lines_are_operations = true;
    job.wait_for_idle = wait_for_idle;
    job.blocking = std::move(blocking);
    co_return co_await run_job_task(std::move(s), std::move(job), JobKind::Program,
                                    std::move(on_start), std::move(stop));
}

}  // namespace quillrace::grbl
