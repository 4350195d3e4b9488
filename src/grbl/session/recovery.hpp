// Stall handling for a streaming job. When a line does not fit into the controller's receive
// buffer in time, the job polls the device's status to tell three cases apart: a machine busy
// with a slow move (wait longer), a device that stopped answering (stop the job), and lost
// acknowledgements that leave the host believing the buffer is full while the controller is idle
// (a deadlock, broken with a short dwell and a fresh count). The same diagnosis serves the final
// wait for acknowledgements. Also the two uncounted and counted writers these paths use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/time.hpp"
#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

// The dwell that breaks a deadlock: GRBL acknowledges it only once the motion queued before it
// has been executed, so after its "ok" the host can count from zero again.
inline constexpr const char* kDeadlockBreakCommand = "G4 P0.01\n";

// A line's stall time-out: its operation's estimate times the safety factor, clamped into the
// configured range, when the line belongs to an operation with an estimate; otherwise the
// default. Negative and NaN results are no wait.
async::Duration stall_timeout(const SessionConfig& config, std::optional<std::uint64_t> op_index,
                              const std::vector<double>& op_estimates);

// True when the job must stop writing: a cancel was requested, a job error is recorded, or the
// device is in alarm.
bool job_must_stop(SessionShared& s);

// True when the link the job started on is gone: the transport is down, or it has been
// reopened since (`link` is the session's link generation when the job started). Whatever was
// counted on the old link can never be acknowledged on a new one.
bool link_lost(SessionShared& s, std::uint64_t link);

// How a job's wait for space or for the drain ended.
enum class JobWait { Ready, TimedOut, Stopped, LinkLost };

// Waits until `n` more bytes fit (Ready), `timeout` passes (TimedOut), the job must stop
// (Stopped) or the link of generation `link` is lost (LinkLost). Woken by every acknowledgement,
// by the space signal that cancel and the reader fire when a job has to stop and by the reset
// of the count when a link is reopened, so a stopped job does not sit out its time-out.
asio::awaitable<JobWait> wait_for_space_or_stop(SessionShared& s, std::size_t n,
                                                async::Duration timeout, std::uint64_t link);
// Waits until nothing is pending (Ready), `timeout` passes, the job must stop or the link is lost.
asio::awaitable<JobWait> wait_for_drain_or_stop(SessionShared& s, async::Duration timeout,
                                                std::uint64_t link);

enum class StallAction { Retry, GiveUp };

// Seconds the controller dwells for `line` when it is a dwell (`G4 P<seconds>`, GRBL's unit),
// else 0. The controller reports Idle and answers nothing while it dwells.
double dwell_seconds(std::string_view line);

// What a job has seen of the controller over the polls of its stall diagnoses. Lost
// acknowledgements are declared only on evidence that the controller holds nothing of ours:
// while it is idle with lines of ours waiting behind a dwell, or holding, resetting the count
// would overfill its receive buffer, and the late answers would be credited to other lines.
struct StallEvidence {
    std::vector<PendingCommand> pending;         // owed an answer since `idle_since`
    std::optional<async::TimePoint> idle_since;  // first idle poll with `pending` owed
    unsigned idle_polls = 0;                     // idle polls since then
    // The last verdict rests on the controller's buffer field (both buffers reported empty),
    // not on time alone.
    bool from_buffer_field = false;

    void forget() {
        pending.clear();
        idle_since.reset();
        idle_polls = 0;
        from_buffer_field = false;
    }
};

enum class LostAcks {
    NotProven,  // the controller may still hold or execute a line of ours
    Confirm,    // poll once more: the evidence needs a second look
    Proven,     // every pending line has been answered and the answers are lost
};

// Weighs the poll just made (answered by a report to that very poll). Evidence is an idle
// controller (reported Idle or Check, no hold of any origin) owing the same lines across polls,
// and either a buffer field showing its planner and its receive buffer empty (so only the newest
// line can still be executing: a second idle poll and that line's own dwell rule it out), or,
// from a controller that sends no buffer field, idle for longer than all pending dwells
// together plus `stall`.
LostAcks judge_lost_acknowledgements(SessionShared& s, StallEvidence& evidence,
                                     async::Duration stall);

// Diagnoses a line of `size` bytes that timed out (after `stall`) waiting for space; the job
// holds transport_lock. Retry: wait again with the same time-out. GiveUp: abandon the line.
asio::awaitable<StallAction> recover_buffer_stall(SessionShared& s, std::size_t size,
                                                  async::Duration stall,
                                                  StallEvidence& evidence);

// Diagnoses a final drain that timed out; the job does not hold transport_lock. True: wait for
// the drain again; false: the drain is over. Lost answers are recovered on the buffer field's
// evidence whatever deadlock_detection says (no line will follow that could be harmed); on time
// alone only with deadlock_detection.
asio::awaitable<bool> recover_drain_stall(SessionShared& s, StallEvidence& evidence);

// Asks the device for its status and waits briefly for the report that answers this very query;
// counts unanswered polls. True when that report came: what it said is in last_polled_status
// and last_polled_rx_free.
asio::awaitable<bool> poll_status_during_job(SessionShared& s, bool take_lock);

// True when the last poll found the controller idle: it reported Idle or Check (check mode runs
// no motion) and no hold is requested.
bool controller_idle(SessionShared& s);

// Records that the device stopped answering status polls (replacing any job error).
void mark_device_unresponsive(SessionShared& s);

// Breaks a proven deadlock: forgets the host's count, writes the dwell (the controller holds
// nothing of ours, so it fits) and waits for its answer, the only one owed. The caller holds
// transport_lock, so no other line goes out between the evidence and the dwell. Does nothing but
// log when the transport is down.
asio::awaitable<void> recover_deadlock(SessionShared& s);

// Writes "?" (not counted: GRBL does not acknowledge it), the query whose turn the caller took
// (see SessionShared::take_query_turn).
asio::awaitable<Expected<void, SessionError>> send_status_query(SessionShared& s);

// Waits up to 10 s for room, registers and writes one complete line (line feed included).
// Takes no lock; callers decide.
asio::awaitable<Expected<void, SessionError>> send_with_flow_control(SessionShared& s,
                                                                     std::string line);

}  // namespace quillrace::grbl
