// Acting on a running job from outside the stream: cancel (soft reset, host queues emptied,
// laser or spindle switched off), feed hold / resume, and waiting until the machine has stopped.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

// Stops a running job and brings the machine to a safe state: the soft reset overtakes
// everything else, then (once the job task has ended) both queues are emptied and the dialect's
// safety commands, plus its emergency stop when `emergency` is set, are sent. Raises
// job_finished when a job was active. Fails when the transport is down or the reset cannot be
// written. Inside the job task it does not wait for the job task.
//
// Given a link (its generation), the cancel belongs to that link: once it has been replaced by
// a new connection the cancel finds its link down, as it would before the reconnection, and
// writes nothing to the new one (a job stopped by its lost link must not reset the controller in
// the middle of the next connection's handshake).
//
// Given a job number, the cancel belongs to that job: it does nothing at all (and succeeds)
// unless that job is the session's current job and still active.
asio::awaitable<Expected<void, SessionError>> cancel(SessionShared& s, bool emergency,
                                                     std::optional<std::uint64_t> link = {},
                                                     std::optional<std::uint64_t> job = {});

// Feed hold ("!") or resume ("~"), and the device status shown meanwhile. A resume first waits,
// polling the status for at most command_timeout, until GRBL no longer reports a hold that is
// still decelerating (it ignores a cycle start until then); it fails when that never happens.
asio::awaitable<Expected<void, SessionError>> set_hold(SessionShared& s, bool hold);

// Waits until the machine has stopped, which the end of a job does not mean (GRBL acknowledges
// a line when it enters the planner): polls the status every status_poll_interval until GRBL
// reports Idle, every line sent has been acknowledged and, when its reports carry buffer data,
// its planner and receive buffer are empty. Fails with Timeout after `timeout` seconds, and
// with the connection error when the link is down.
asio::awaitable<Expected<void, SessionError>> wait_idle(SessionShared& s, double timeout);

}  // namespace quillrace::grbl
