// The process-wide background runtime: one io_context run by two worker threads for every
// session's tasks, a small pool for blocking calls (host-name resolution), one interpreter
// thread for the work that takes the interpreter lock, and a watchdog that proves every ten
// seconds that the interpreter lock can still be taken. Created on the first request, torn down
// by the interpreter-exit hook.
//
// Rules for code running on the workers:
// - Never block a worker; wait asynchronously. A worker runs what it posts itself (so that an
//   answer read resumes the job waiting for it without a hand-over to the other thread), so
//   anything it waits for holds up every task queued behind it, device I/O included.
// - Never take the interpreter lock on a worker: post a plain handler to the interpreter
//   thread instead, never a coroutine (see GilGuard for why).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>

namespace quillrace::python {

class Runtime;

class RuntimeHandle {
public:
    explicit RuntimeHandle(Runtime& runtime) : runtime_(&runtime) {}

    // Where session tasks run (the two workers).
    asio::any_io_executor executor() const;
    // Where blocking calls such as host-name resolution run.
    asio::any_io_executor blocking_executor() const;
    // The interpreter thread: plain handlers that take the interpreter lock, run one at a
    // time in the order they were posted.
    asio::any_io_executor interpreter_executor() const;
    // False once the runtime has been shut down; work handed to it then never runs.
    bool accepting() const;

    // Starts a detached task (an async::Task on its own strand) and returns true; after
    // shutdown the task is destroyed unstarted and the result is false.
    bool spawn(asio::awaitable<void> task) const;

private:
    Runtime* runtime_;
};

// The handle of the shared runtime, building it on the first call (thread-safe). Throws
// std::runtime_error when building fails, then and on every later call.
const RuntimeHandle& runtime_handle();

// How many tasks are still running on the shared runtime (0 when there is none): lets a test
// check that a session left nothing behind.
std::size_t runtime_task_count();

// Set by the exit hook; a watchdog that wakes up after it ends without printing.
std::atomic<bool>& shutdown_requested();

}  // namespace quillrace::python
