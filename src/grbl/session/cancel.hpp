// Acting on a running job from outside the stream: cancel (soft reset, host queues emptied,
// laser or spindle switched off) and feed hold / resume.
#pragma once

#include <asio/awaitable.hpp>

#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

// Stops a running job and brings the machine to a safe state: the soft reset overtakes
// everything else, then (once the job task has ended) both queues are emptied and the dialect's
// safety commands, plus its emergency stop when `emergency` is set, are sent. Raises
// job_finished when a job was active. Fails when the transport is down or the reset cannot be
// written. Inside the job task it does not wait for the job task.
asio::awaitable<Expected<void, SessionError>> cancel(SessionShared& s, bool emergency);

// Feed hold ("!") or resume ("~"), and the device status shown meanwhile.
asio::awaitable<Expected<void, SessionError>> set_hold(SessionShared& s, bool hold);

}  // namespace quillrace::grbl
