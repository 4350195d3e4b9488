// Raw G-code execution: a console line or short macro. Its realtime characters ("?", "~", "!"
// on a line of their own) go to the controller at once; everything else is streamed as a job of
// its own.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "grbl/session/shared.hpp"

namespace quillrace::grbl {

// Completes normally once done: a failed realtime write is logged, and the streamed G-code
// reports its errors as any job does. A G-code line that cannot be sent safely (a realtime byte
// inside it, or longer than the receive buffer; see prepare_job_lines) refuses the whole text
// with InvalidInput before anything is written.
asio::awaitable<Expected<void, SessionError>> run_raw(std::shared_ptr<SessionShared> s,
                                                      std::string machine_code);

}  // namespace quillrace::grbl
