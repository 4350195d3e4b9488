// Raw G-code execution: a console line or short macro. Its realtime characters ("?", "~", "!"
// on a line of their own) go to the controller at once; everything else is streamed as a job of
// its own.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "grbl/session/outcome.hpp"
#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

// Completes with the outcome of the streamed G-code, a job of its own whose lines are numbered
// as in `machine_code`; a realtime write that fails ends it as a failure of the link before
// anything is streamed. A G-code line that cannot be sent safely (a realtime byte inside it, or
// longer than the receive buffer; see prepare_job_lines) refuses the whole text with
// InvalidInput before anything is written. `stop` as for run_job_task.
asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_raw(std::shared_ptr<SessionShared> s,
                                                            std::string machine_code,
                                                            StopPtr stop = nullptr);

}  // namespace quillrace::grbl
