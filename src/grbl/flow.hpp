// Line framing and character-counting flow control for one session. GRBL acknowledges every
// line it takes from its receive buffer with one "ok" or "error:N", so the host may keep several
// lines in that buffer as long as their bytes never exceed its size. The FlowController keeps
// that account (the lines still owed an acknowledgement) and turns the raw byte stream from the
// controller into acknowledgements, errors and lines, in the order they arrived. GRBL answers
// strictly in order, so every acknowledgement belongs to the oldest line still owed one, and the
// lines arriving before it are part of that line's answer: each pending line carries the command
// it belongs to, and every framed item names that command. It does no I/O: the reader feeds it
// bytes, the senders register lines and wait on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/signal.hpp"
#include "async/time.hpp"

namespace quillrace::grbl {

// The answer to one command (session/shared.hpp); the flow controller only passes it along.
struct CommandResponse;
using CommandPtr = std::shared_ptr<CommandResponse>;

// Which program line a job line belongs to: the job (its number in the session) and the line
// (1-based, as the program was given). `ends_line` marks the last piece of a line that is
// written as several.
struct JobLineRef {
    std::uint64_t job = 0;
    std::uint64_t line = 0;
    bool ends_line = true;

    friend bool operator==(const JobLineRef&, const JobLineRef&) = default;
};

// One line written to the device and not yet acknowledged.
struct PendingCommand {
    std::optional<std::uint64_t> op_index;  // the job operation it belongs to, if any
    std::string text;                       // as written, trailing whitespace removed
    std::size_t size = 0;                   // bytes charged to the receive buffer, newline included
    // The command whose answer this line's acknowledgement ends; none for job lines and for the
    // session's own lines (safety commands, recovery dwells).
    CommandPtr owner;
    // Job lines only: the program line it is (part of).
    std::optional<JobLineRef> job_line;

    friend bool operator==(const PendingCommand&, const PendingCommand&) = default;
};

// One framed item from the device.
struct ReceivedLine {
    enum class Kind {
        Ok,     // an acknowledgement
        Error,  // an "error:N" report, which acknowledges a line too
        Line,   // any other line
        Reset,  // the welcome banner: the controller reset and discarded what it held
    };

    Kind kind = Kind::Line;
    // Ok: "ok". Error: the error text, trimmed. Line and Reset: the line, trimmed.
    std::string text;
    // Ok and Error: the oldest pending line, which this acknowledgement released (none if
    // nothing was pending).
    std::optional<PendingCommand> acked;
    // The command the item belongs to. Ok and Error: the released line's owner. Line: the owner
    // of the oldest pending line at the place the line arrived, whose answer it is part of.
    CommandPtr owner;
    // Line: nothing was pending at the place the line arrived (what a status report then says
    // about the controller's receive buffer holds none of our bytes).
    bool nothing_pending = false;
    // Reset: the lines that were pending, oldest first; they will never be answered.
    std::vector<PendingCommand> discarded;

    friend bool operator==(const ReceivedLine&, const ReceivedLine&) = default;
};

enum class SpaceResult { SpaceAvailable, TimedOut };
enum class DrainResult { Drained, TimedOut };

class FlowController {
public:
    // GRBL's usual receive buffer is 128 bytes; one is kept free, as the controller does.
    static constexpr std::size_t kDefaultRxBufferSize = 127;

    FlowController() = default;
    FlowController(const FlowController&) = delete;
    FlowController& operator=(const FlowController&) = delete;

    // Appends received bytes and frames every complete line, in the order the lines arrived.
    // A line end always ends a line: nothing is ever joined across one. Within a line, an
    // acknowledgement at its end ("ok", or "ok" corrupted by NUL bytes) and an "error:" report
    // anywhere in it are recovered even when other text came first; that text is a line of its
    // own. A line starting with ">" (a stored startup line reporting how it ran) is only ever a
    // line. Every acknowledgement and error releases the oldest pending line; a welcome banner
    // discards every pending line. Called by the reader task only.
    std::vector<ReceivedLine> process_incoming(std::span<const std::uint8_t> bytes);
    std::vector<ReceivedLine> process_incoming(std::string_view bytes);

    // The bytes held back as an incomplete line (a copy, for diagnostics and tests).
    std::string buffered_input() const;

    // Fires the space and drained signals for the acknowledgements handled since the last call.
    // The reader calls it once after dispatching each batch.
    void signal_waiters();

    // True when `n` more bytes would not fit into the receive buffer.
    bool would_overflow(std::size_t n) const;
    std::size_t in_flight_bytes() const;
    // The set size, or 127 while none is set.
    std::size_t rx_buffer_size() const;
    // Sets the receive-buffer size; 0 is ignored.
    void set_rx_buffer_size(std::size_t n);

    // Charges a line about to be written: `size` bytes (newline included) for `text`, answered
    // to `owner` (none: a job line or one of the session's own). Call it before handing the same
    // bytes to the transport, so an answer never precedes its entry.
    void register_sent(std::string_view text, std::size_t size,
                       std::optional<std::uint64_t> op_index = std::nullopt,
                       CommandPtr owner = nullptr, std::optional<JobLineRef> job_line = std::nullopt);
    // The pending lines, oldest first.
    std::vector<PendingCommand> pending_snapshot() const;
    std::size_t pending_count() const;

    // Wakes tasks waiting for space so they re-check their stop conditions.
    void signal_space();
    // Forgets every pending line (in-flight 0) and wakes both kinds of waiter. Keeps the
    // receive buffer. Returns the forgotten lines, oldest first (their owners will get no
    // answer).
    std::vector<PendingCommand> reset_accounting();
    // reset_accounting() and empties the receive buffer. Keeps the receive-buffer size.
    std::vector<PendingCommand> clear();

    // The signal fired by every handled acknowledgement, `signal_space`, `reset_accounting` and
    // `clear`: for waits that also watch conditions of their own (a job also stops waiting when
    // it is cancelled, errors or loses its link).
    async::Signal& space_signal() { return space_signal_; }

    // Suspends until `n` more bytes fit or `timeout` passes. A line larger than the buffer
    // never fits: the wait then ends with TimedOut.
    asio::awaitable<SpaceResult> wait_for_space(std::size_t n, async::Duration timeout);
    // Suspends until nothing is pending, or until `timeout` passes (none: no limit).
    asio::awaitable<DrainResult> wait_for_drain(std::optional<async::Duration> timeout);

private:
    struct Deferred;  // log records collected under the lock, written after it

    bool would_overflow_locked(std::size_t n) const;
    std::optional<PendingCommand> release_oldest(Deferred& logs);
    std::vector<PendingCommand> drop_pending();
    void frame_line(std::string_view raw, std::vector<ReceivedLine>& out, Deferred& logs);
    void frame_text(std::string_view piece, std::vector<ReceivedLine>& out, Deferred& logs);
    void frame_ack(std::vector<ReceivedLine>& out, Deferred& logs);
    void frame_error(std::string_view piece, bool inside_line, std::vector<ReceivedLine>& out,
                     Deferred& logs);

    mutable std::mutex m_;
    std::optional<std::size_t> rx_buffer_size_;
    std::string receive_buffer_;
    std::deque<PendingCommand> pending_;
    std::size_t in_flight_ = 0;
    bool space_freed_ = false;
    bool drained_ = false;

    // Fired only after `m_` is released.
    async::Signal space_signal_;
    async::Signal drained_signal_;
};

}  // namespace quillrace::grbl
