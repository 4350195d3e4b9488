// SessionShared: the state one machine session shares between its tasks (connection loop,
// reader, command queue, job) and the Python thread, and the operations on it: connecting,
// dispatching what the device says, and sending commands. The reader is the only task that
// interprets device output; every other task waits on what it records here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/completion.hpp"
#include "async/mutex.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "grbl/device.hpp"
#include "grbl/dialect.hpp"
#include "grbl/flow.hpp"
#include "grbl/parser/build_info.hpp"
#include "grbl/result.hpp"
#include "grbl/session/config.hpp"
#include "grbl/session/control_state.hpp"
#include "grbl/session/error.hpp"
#include "grbl/session/events.hpp"
#include "grbl/session/outcome.hpp"
#include "grbl/transport/transport.hpp"

namespace quillrace::grbl {

inline constexpr const char* kSessionTarget = "quillrace::grbl::session";

using Lines = std::vector<std::string>;

// The answer to one command: the lines the reader attributes to it (those arriving while its
// line is the oldest one owed an acknowledgement), ending with its own "ok" or "error:" line.
// It ends once: answered, failed (the controller reset before answering, the link went away),
// or abandoned by its waiter; whatever comes later is dropped.
struct CommandResponse {
    explicit CommandResponse(std::string text) : command(std::move(text)) {}

    const std::string command;  // as given by the caller, for logs
    // When a queued command's waiter gives up; the queue loop waits for space no longer than
    // this. Set by the queue loop when it takes the link for the command, `timeout` from
    // then: time spent waiting for the link (a check, a reset, the commands before it, each
    // bounded by its own time-outs) does not count.
    std::atomic<async::TimePoint> deadline{async::TimePoint::max()};
    async::Duration timeout{};  // the time the command is given once it has the link
    // Completed once `deadline` is set, or when the command ends before that.
    async::Completion started;
    async::Completion done;  // completed when the command ends, whichever way
    // Withdrawn before the queue loop took it (a cancelled jog's commands): never written.
    std::atomic<bool> withdrawn{false};

    // Adds a line of the answer; false (and nothing added) once the command has ended.
    bool add_line(std::string line);
    // Ends the command with its acknowledgement line ("ok" or the error text); false when it
    // had already ended.
    bool answer(std::string last_line);
    // Ends the command without an answer: its waiter gets `error`. False when already ended.
    bool fail(SessionError error);
    // Ends the command for its waiter, which gave up; a late answer is then dropped. False
    // when it had already ended (the waiter then takes its outcome after all).
    bool abandon();

    Lines lines() const;
    // The lines, or the failure. Meaningful once `done` is complete.
    Expected<Lines, SessionError> outcome() const;

private:
    bool end(std::optional<SessionError> failure, std::optional<std::string> last_line);

    mutable std::mutex m_;
    bool ended_ = false;
    std::optional<SessionError> failure_;
    Lines lines_;
};

// Lets the caller of an operation give it up from outside (its future was cancelled): the
// operation installs what giving up means for it (withdraw a command, cancel a job), and `stop`
// runs that once. Both sides may come first.
class OperationStop {
public:
    // Marks the operation given up and runs the installed action, if any.
    void stop();
    // Installs the action, replacing an earlier one; runs it at once when already given up.
    void on_stop(std::function<void()> action);
    bool stopped() const;

private:
    mutable std::mutex m_;
    bool stopped_ = false;
    std::function<void()> action_;
};
using StopPtr = std::shared_ptr<OperationStop>;

// How a command fails when GRBL refused it (`report` is its "error:N" line) or raised an alarm
// while it was being answered (`report` is the "ALARM:N" line): a Device error naming the
// command and GRBL's code, title and description.
SessionError refusal(std::string_view command, std::string_view report);

// The first "ALARM:" line of an answer, else its last line when that is an "error:" line.
std::optional<std::string> refusal_line(const Lines& lines);


// Set by the job task when its streaming routine returns, whatever the outcome.
struct JobDone {
    void set() {
        finished_.store(true);
        signal_.fire();
    }
    bool finished() const { return finished_.load(); }
    asio::awaitable<void> wait();

private:
    std::atomic<bool> finished_{false};
    async::Signal signal_;
};

// Why the running job must stop: what its outcome will say, and the message the log and the
// device state show.
struct JobFault {
    JobStop reason = JobStop::Error;
    SessionError error;
    // The controller's error or alarm, where it reported one.
    std::optional<DeviceError> device_error;
    // The program line (1-based) whose answer it was, where a job line was answered.
    std::optional<std::uint64_t> line;
    // Recorded while the job was being cancelled: a consequence of the cancel, not the cause of
    // the ending.
    bool after_cancel = false;
};

// The lines of one job acknowledged so far: `through` is the last program line all of whose
// pieces, and every line before it, were answered with "ok". An error, an alarm or a reset ends
// the count (GRBL answers in order, so the "ok"s after one no longer continue it). Kept by the
// job's runner, so its final value outlives the job.
struct JobAcks {
    explicit JobAcks(std::uint64_t number) : job(number) {}
    const std::uint64_t job;
    std::atomic<std::uint64_t> through{0};
    std::atomic<bool> ended{false};
};

// The registered job task and its completion flag.
struct JobTaskEntry {
    async::Task task;
    std::shared_ptr<JobDone> done;
};

class SessionShared : public std::enable_shared_from_this<SessionShared> {
public:
    SessionShared(asio::any_io_executor executor, SessionConfig config, Dialect dialect,
                  std::shared_ptr<SessionEvents> events,
                  std::shared_ptr<transport::Transport> transport);
    ~SessionShared();

    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    // ---- immutable after construction ----------------------------------------------------
    const asio::any_io_executor executor;
    const SessionConfig config;
    const std::shared_ptr<SessionEvents> events;
    const std::shared_ptr<transport::Transport> transport;
    FlowController flow;

    // ---- flags and counters (atomics, read at checkpoints) -------------------------------
    std::atomic<std::uint64_t> response_counter{0};
    std::atomic<bool> job_active{false};
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> hold_requested{false};
    std::atomic<bool> report_in_inches{false};
    std::atomic<std::uint32_t> unanswered_polls{0};
    std::atomic<bool> running{false};
    // Incremented whenever a link is opened and when the device's stream ends: a job notices
    // that the link it streamed on is gone even when another one has been opened since.
    std::atomic<std::uint64_t> link_generation{0};

    // Set by every complete status report and every welcome banner; re-armed per attempt.
    async::Completion device_responded;

    // Override values, pins and accessories from the reports; report and reset counters.
    ControlState control;

    // Counts the controller's welcome banners, each of which means it has reset; the reader
    // fires `reset_signal` after each, once it has dropped the lines the controller discarded
    // and failed the commands waiting for them.
    std::atomic<std::uint64_t> controller_resets{0};
    async::Signal reset_signal;
    // Waits until `controller_resets` differs from `seen` (true) or `timeout` passes (false).
    asio::awaitable<bool> wait_for_reset(std::uint64_t seen, async::Duration timeout);
    // Writes the soft reset byte. Until the controller's banner follows it no line is written
    // (write_command_line waits in `reset_settled`): GRBL discards, unanswered, whatever reaches
    // it while it resets, after answering the line in progress.
    asio::awaitable<transport::TransportResult> write_soft_reset();
    // Waits until every soft reset written has been followed by a banner, at most
    // command_timeout (a reset never greeted is then taken as over).
    asio::awaitable<void> reset_settled();

    // Serialises writers of command and job lines. Held across the write and, for interactive
    // commands, until the answer is complete.
    async::AsyncMutex transport_lock;
    // Held for the whole of a procedure that owns the link: the start of a connection attempt
    // (until the controller is known and "$I" answered), reset() and check(). Every other writer
    // of lines passes it first (commands before they take transport_lock, a job when it
    // starts), so nothing but the owner's own lines (written with its guard) and realtime bytes
    // reach the controller meanwhile. Order: job_start_lock, then this, then transport_lock.
    async::AsyncMutex link_owner_lock;
    // Waits until no procedure owns the link, then takes transport_lock; `owner`, when given,
    // is the caller's own guard of link_owner_lock.
    asio::awaitable<async::AsyncMutex::Guard> lock_for_lines(const async::AsyncMutex::Guard* owner);

    // The link on which a job was lost: its cancel could not reach the controller, which may
    // still run its lines (0: none). The next link cancels it on the controller.
    std::atomic<std::uint64_t> lost_job_link{0};

    // ---- guarded state -------------------------------------------------------------------
    DeviceState state() const;
    // Runs `f(DeviceState&)` under the device-state lock; returns what it returns.
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(state_m_);
        return f(device_state_);
    }

    // The state word of the latest status report, exactly as reported, and the free bytes of the
    // receive buffer that report itself gave (none when it carried no buffer field).
    DeviceStatus last_polled_status() const;
    std::optional<std::int64_t> last_polled_rx_free() const;
    void set_last_polled_status(DeviceStatus s, std::optional<std::int64_t> rx_free = std::nullopt);

    // The firmware that answered the build-info query of the current link (its name and
    // version); empty before that and when the query went unanswered.
    std::optional<parser::FirmwareInfo> firmware() const;

    ConnectionStatus connection_status() const;
    // Stores the status, then raises connection_status_changed.
    void set_connection_status(ConnectionStatus status,
                               std::optional<std::string> message = std::nullopt);

    Dialect dialect() const;
    void update_dialect(Dialect dialect);

    // The running job's fault. What the controller reported is kept over what the host
    // concluded, and the first report of the controller over later ones (errors on lines already
    // in its buffer may follow the one that stopped the job), except that an alarm replaces an
    // error: the machine has locked itself.
    std::optional<SessionError> job_error() const;
    std::optional<JobFault> take_job_fault();
    // Stores `e` unless a fault reported by the controller is stored (a conclusion of the host,
    // such as an unresponsive device, replaces an earlier conclusion).
    void set_job_error(SessionError e, JobStop reason);
    bool set_job_error_if_empty(SessionError e, JobStop reason);  // true when stored
    // Stores a fault the controller reported (see above), and ends the count of acknowledged
    // lines.
    void set_job_fault(JobFault fault);
    void clear_job_error();

    // Counts the acknowledgements of the lines of job `acks->job` into `acks` from now on.
    void track_job_acks(std::shared_ptr<JobAcks> acks);

    void set_last_fired_op_index(std::int64_t v);
    std::int64_t last_fired_op_index() const;

    // ---- job task -----------------------------------------------------------------------
    // Registers the job task (replacing whatever was registered).
    void register_job_task(JobTaskEntry entry);
    // Empties the slot if it still holds `done`'s job.
    void unregister_job_task(const std::shared_ptr<JobDone>& done);
    // True when a job task is registered and has not finished.
    bool job_task_pending() const;
    // True while the calling code runs inside the registered job task.
    bool in_job_task() const;
    // Waits (without time-out) until the registered job task has finished, taking it out of
    // the slot; returns at once inside the job task itself or when none is registered.
    asio::awaitable<void> wait_for_job_task();
    // Held while a job starts (job.cpp): jobs start one after the other. `last_job_done` is the
    // end flag of the job started last, guarded by the lock.
    async::AsyncMutex job_start_lock;
    std::shared_ptr<JobDone> last_job_done;

    // ---- jobs and cancels -----------------------------------------------------------------
    // One lock orders job starts against cancels: a cancel belongs to the job that is current
    // when it begins, and a job starts only once every cancel begun before it has finished
    // its whole tail. `job_active` and `cancel_requested` change together under it;
    // `cancel_requested` is forgotten only by the start of a later job.

    // Marks the current job cancelled and no longer active; true when it was active. Every
    // call is paired with one `end_cancel`. Given a job number, it begins only while that job
    // is current and active (none: nothing was begun, and no `end_cancel` is due).
    bool begin_cancel();
    std::optional<bool> begin_cancel(std::uint64_t job);
    // Waits until no cancel is in progress.
    asio::awaitable<void> cancels_finished();
    void end_cancel();
    // True from a cancel's first step to the end of its tail.
    bool cancel_in_progress() const;
    // Waits until no cancel is in progress, then makes a new job current: active, not
    // cancelled. Returns the job's number (1 for the first job of the session).
    asio::awaitable<std::uint64_t> begin_job();

    // A job line on its way to the device, from before the job's last stop check to the end
    // of its write. A cancel waits for it before it writes the soft reset, so no line of a
    // cancelled job ever follows the reset.
    class JobWriteFence {
    public:
        explicit JobWriteFence(SessionShared& s);
        JobWriteFence(const JobWriteFence&) = delete;
        JobWriteFence& operator=(const JobWriteFence&) = delete;
        ~JobWriteFence() { release(); }
        void release();

    private:
        SessionShared* s_;
    };
    // Suspends until no job line is on its way.
    asio::awaitable<void> job_writes_done();

    // ---- what the controller said last ----------------------------------------------------
    // Records a complete status report: its state word as sent ("Idle", "Hold:1") and one
    // more report seen.
    void note_status_report(std::string_view report);
    std::string last_state_word() const;
    std::uint64_t status_reports() const { return status_reports_.load(); }
    // True when the latest status report carried buffer data ("Bf:") showing the planner and
    // the receive buffer as empty as they have ever been reported (their capacities: GRBL
    // starts with both empty), or carried no buffer data at all.
    bool buffers_reported_empty() const;
    // True when the latest status report said Idle (planner empty, nothing moving) and carried
    // buffer data showing at least `rx_capacity` receive bytes free: the controller holds none
    // of anyone's lines.
    bool reported_idle_and_empty(std::size_t rx_capacity) const;
    // The receive-buffer size the controller has told (option report; grblHAL's one byte
    // less, which is what it reports free when empty), else the flow's.
    std::size_t known_rx_capacity() const;
    // What the latest status report says of lines held by the controller, anyone's.
    enum class HeldLines {
        None,     // stopped (Idle, Alarm, Check, Sleep) with buffer data showing both empty
        Unknown,  // stopped, but the report carries no buffer data to prove the buffers empty
        Some,     // moving, holding, jogging, homing, at the door, or a buffer not empty
    };
    HeldLines reported_held_lines(std::size_t rx_capacity) const;
    // The latest report's state and buffers in words: "Run, 12 blocks queued" (or "Run, 3
    // planner blocks free" while the planner's size is not known), for messages.
    std::string describe_reported_state() const;
    // The next status query's number, once every earlier query is answered or given up on.
    // GRBL answers all the queries that reach it before a pass of its realtime handler with
    // one report: with two in flight, counting reports no longer tells which query a report
    // answers, and a caller could wait for an answer that never comes. With one in flight it
    // does. `wait` false: empty at once when a query is still in flight. The caller writes the
    // query (write_query_byte) right away.
    asio::awaitable<std::optional<std::uint64_t>> take_query_turn(bool wait = true);
    // Writes "?". Unnumbered, as the handshake writes it until the device answers: a report
    // answering it counts as one that came unasked.
    asio::awaitable<transport::TransportResult> write_query_byte();
    // Takes the next turn (waiting for it) and writes "?".
    asio::awaitable<transport::TransportResult> write_status_query(std::uint64_t* number = nullptr);
    // Writes "?" and waits for the report that answers it (not one answering an earlier query,
    // which may describe the machine before a change the caller just made), at most
    // poll_response_attempts times poll_response_interval; true when it came.
    asio::awaitable<bool> poll_status_once();
    // Waits, as poll_status_once does, for the report answering the query numbered `number`.
    asio::awaitable<bool> await_status_answer(std::uint64_t number);

    // ---- incoming bytes (the reader) -----------------------------------------------------
    // Frames a chunk and handles every item in the order it arrived.
    void dispatch_incoming(std::string_view bytes);

    // ---- lifecycle ------------------------------------------------------------------------
    // Restarts the background tasks (connection loop, command queue loop).
    asio::awaitable<void> connect();
    // Stops every task, waits for a running job to notice, closes the link.
    asio::awaitable<void> disconnect();
    // Waits until the link status is CONNECTED (at once if it is); Timeout after `timeout`
    // seconds (none: no limit). Fails with a connection error at once when the session was
    // disconnected by the caller and not connected again, or when it is disconnected meanwhile.
    asio::awaitable<Expected<void, SessionError>> wait_connected(std::optional<double> timeout);

    // ---- commands --------------------------------------------------------------------------
    // A command's answer may take `answer_timeout` seconds (default: command_timeout); for a
    // queued command it counts from the hand-over to the queue, for an interactive one from the
    // write (the wait for earlier lines to be answered is bounded by command_timeout).
    // Given a stop, giving the command up withdraws it if it has not been written yet (and drops
    // its answer if it has).
    asio::awaitable<Expected<Lines, SessionError>> execute_command(
        std::string command, std::optional<double> answer_timeout = std::nullopt,
        StopPtr stop = nullptr);
    // `owner`: the caller owns the link (link_owner_lock) and writes through its guard.
    asio::awaitable<Expected<Lines, SessionError>> execute_interactive_command(
        std::string command, std::optional<double> answer_timeout = std::nullopt,
        StopPtr stop = nullptr, const async::AsyncMutex::Guard* owner = nullptr);
    // Completes every queued command not yet taken by the queue loop.
    void clear_command_queue();
    // Withdraws the queued commands not yet taken by the queue loop for which `drop` holds:
    // they are completed (their waiters get no answer lines) and never written. Returns how
    // many were withdrawn.
    std::size_t drop_queued_commands(const std::function<bool(const CommandResponse&)>& drop);
    // Waits (until `deadline`) for room for the line (with its line end) in the controller's
    // receive buffer, charges it to the flow controller as `owner`'s and writes it. No room in
    // time: Timeout and nothing written; a line longer than the whole buffer is refused at once.
    asio::awaitable<Expected<void, SessionError>> write_command_line(std::string line,
                                                                     CommandPtr owner,
                                                                     async::TimePoint deadline);
    // Fails the owners of lines the flow controller forgot (they will get no answer).
    static void fail_owners(const std::vector<PendingCommand>& forgotten, const SessionError& e);
    // Writes realtime bytes at once: no lock, no accounting.
    asio::awaitable<Expected<void, SessionError>> send_realtime(std::string bytes,
                                                                bool line_feed);

    // A transport error as the session reports it: "not connected", or the failure message.
    static SessionError connection_error(const transport::TransportError& e);

private:
    void handle_ok(const ReceivedLine& item);
    void handle_error(const ReceivedLine& item);
    void handle_line(const ReceivedLine& item);
    void handle_reset(const ReceivedLine& item);
    void handle_status_report(const ReceivedLine& item);
    // Stores an error in the device state unless one is stored already; an alarm replaces
    // whatever is stored (it is the machine's present condition).
    void record_device_error(DeviceError error, bool alarm);
    // Stops a running job for `what` ("error", "ALARM", "reset"): sets the job error and wakes
    // the job if it waits for space.
    void halt_job(std::string_view what, const std::string& text, JobFault fault);

    asio::awaitable<Expected<void, SessionError>> drain_before_interactive(const std::string& command);
    asio::awaitable<void> stop_tasks();
    asio::awaitable<void> connection_loop();
    asio::awaitable<void> connection_attempt();
    asio::awaitable<void> connected_phase(async::AsyncMutex::Guard owner);
    // Brings the controller on a new link to a known state (see SessionConfig::reset_on_connect)
    // and cancels a job lost with an earlier link. False when the attempt must end.
    asio::awaitable<bool> start_from_known_controller(const async::AsyncMutex::Guard& owner,
                                                      std::uint64_t resets_at_open);
    // Polls status until the controller proves it holds no lines (HeldLines::None), shows that
    // it holds some (Some), or the handshake time runs out (the last answer, or empty when no
    // query was answered). Without buffer data, a stopped state in two reports a status
    // interval apart is the proof: nothing was written to make it.
    asio::awaitable<std::optional<HeldLines>> examine_controller();
    // The soft reset of a controller that answered no status query during the handshake (GRBL
    // waits so for a reset after a limit alarm). True when its banner answered.
    asio::awaitable<bool> reset_silent_controller();
    // Soft reset and the banner awaited; false (and ERROR reported) when it does not come.
    asio::awaitable<bool> reset_controller();
    asio::awaitable<void> reader_task(transport::ReceiveStream chunks);
    asio::awaitable<void> command_queue_loop(async::Receiver<CommandPtr> commands);
    // Logs the end of the device's stream and reports ERROR.
    void report_link_ended();
    // Stops the reader of the current link and waits until it has ended.
    asio::awaitable<void> stop_reader();
    // Fails every command still queued (not yet answered) with `error`.
    void abandon_queued_commands(const SessionError& error);
    // An observing session found the controller holding another host's lines on this link: it
    // writes no line (not even "$I") until a report proves them gone.
    std::atomic<bool> observing_foreign_lines_{false};

public:
    // Empty when this session may write `line` now; else why not. Every session may write
    // any line; an observing one only the lines that read, and only while the controller's
    // latest report shows it holds no lines of anyone else's.
    std::optional<SessionError> refuse_observed_line(std::string_view line) const;
    // Empty unless this session only observes: then the error that refuses `what` (realtime
    // bytes, resets, jobs: anything that can change the machine).
    std::optional<SessionError> refuse_if_observing(std::string_view what) const;

private:

    // Soft resets written, and how many of them a banner has answered (the reader).
    std::atomic<std::uint64_t> soft_resets_written_{0};
    std::atomic<std::uint64_t> soft_resets_greeted_{0};

    // Completed when the reader of the current link sees the device's stream end (end of file,
    // hang-up, read error); re-armed for every connection attempt.
    async::Completion link_ended_;

    // Sizes the device reported (option report or idle buffer field), for the connection loop.
    std::atomic<std::uint64_t> rx_size_reports_{0};
    // The receive-buffer size the option report gave (0: none yet), and the free bytes the
    // latest buffer field showed while the controller held nothing of ours (0: none yet). The
    // flow controller streams at the smaller of the two: grblHAL's 1024-byte buffer holds 1023.
    std::atomic<std::size_t> reported_rx_size_{0};
    // The planner's size in blocks from the option report (0: not reported).
    std::atomic<std::int64_t> reported_planner_blocks_{0};
    std::atomic<std::size_t> empty_rx_free_{0};
    // Applies the receive-buffer size those two give, unless an override is configured; true
    // when the flow controller's size changed.
    bool apply_reported_rx_size();

    mutable std::mutex firmware_m_;
    std::optional<parser::FirmwareInfo> firmware_;

    mutable std::mutex state_m_;
    DeviceState device_state_;
    mutable std::mutex polled_m_;
    DeviceStatus last_polled_status_ = DeviceStatus::Unknown;
    std::optional<std::int64_t> last_polled_rx_free_;
    mutable std::mutex conn_m_;
    ConnectionStatus connection_status_ = ConnectionStatus::Unknown;
    mutable std::shared_mutex dialect_m_;
    Dialect dialect_;
    mutable std::mutex job_error_m_;
    std::optional<JobFault> job_fault_;
    std::shared_ptr<JobAcks> job_acks_;  // the job whose acknowledgements are counted
    // Counts an acknowledgement ("ok" or not) of a line, when it is a line of the counted job.
    void note_job_ack(const PendingCommand& line, bool ok);
    mutable std::mutex fired_m_;
    std::int64_t last_fired_op_index_ = -1;

    std::atomic<std::uint64_t> status_reports_{0};
    // Status queries written, and the reports that will never come (queries lost in a reset,
    // say) or came unasked; guarded by queries_m_.
    std::mutex queries_m_;
    std::uint64_t queries_ = 0;
    std::int64_t reports_adjust_ = 0;
    async::TimePoint query_written_at_{};  // when the latest numbered query went out
    // How many reports count as answered now (the unasked ones trimmed); queries_m_ held.
    std::int64_t answered_queries_locked();
    // Counts the queries up to `number` as answered, those unanswered never to be waited for.
    void give_up_queries_through(std::uint64_t number);
    // How long a query may go unanswered before it is given up on.
    async::Duration query_answer_limit() const;
    std::string state_word_;  // guarded by polled_m_
    // From the latest report's "Bf:" field, and the largest values ever reported; guarded by
    // polled_m_.
    std::optional<std::pair<std::int64_t, std::int64_t>> buffers_free_;
    std::pair<std::int64_t, std::int64_t> buffers_most_free_{0, 0};

    mutable std::mutex lifecycle_m_;
    std::uint32_t cancels_in_progress_ = 0;  // guarded by lifecycle_m_
    std::uint64_t job_number_ = 0;           // guarded by lifecycle_m_
    async::Signal cancels_done_;             // fired when the last cancel in progress ends
    std::atomic<std::uint32_t> job_writes_{0};
    async::Signal job_writes_done_;

    // Fired by every change of the link status and by every disconnect; disconnect() counts
    // itself in `disconnects_` as it begins.
    async::Signal connection_signal_;
    std::atomic<std::uint64_t> disconnects_{0};

    // Serialises connect and disconnect: at most one connection loop, command queue loop and
    // reader exist at a time.
    async::AsyncMutex connect_lock_;

    mutable std::mutex job_task_m_;
    std::optional<JobTaskEntry> job_task_slot_;
    // Every job task registered and not yet finished, whether or not it is still in the slot
    // (a waiter takes it out): what `in_job_task` checks.
    std::vector<async::Task> job_tasks_;

    // Background tasks, each slot behind its own lock.
    std::mutex loop_task_m_;
    async::Task loop_task_;
    std::mutex queue_task_m_;
    async::Task queue_task_;
    std::mutex reader_task_m_;
    async::Task reader_task_;

    // The sending end of the command channel, replaced by every connect. Starts closed, so
    // queued commands fail until the first connect.
    std::mutex channel_m_;
    async::Sender<CommandPtr> channel_;
    std::mutex outstanding_m_;
    std::deque<CommandPtr> outstanding_;
    CommandPtr taken_command_;  // the one the queue loop is writing or waiting for; outstanding_m_
};

}  // namespace quillrace::grbl
