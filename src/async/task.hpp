// Task: a coroutine running on its own strand of an executor, with a handle to abort it and to
// wait for its end. Abort stops the task at its next suspension point (the pending operation
// ends with `operation_aborted`), unwinding its frame so that guards it holds are released.
// Every engine task is spawned through here, so each runs on one strand at a time, which the
// cancellation machinery (and `with_timeout`) require.
//
// The tasks of one execution context can also be stopped together (`abort_all`), which is how
// the owner of a context tears it down: abort everything, let the tasks unwind on the context
// (`wait_all_ended`), and only then stop it. Destroying a suspended task's frame outside its own
// context instead runs its guards' destructors while the context's services may be half shut
// down, and their wake-ups then reach operations those services have already removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution_context.hpp>

#include "async/completion.hpp"
#include "async/time.hpp"

namespace quillrace::async {

class Task {
public:
    enum class State {
        Running,
        Completed,  // the body returned
        Aborted,    // stopped by `abort()`
        Failed,     // the body threw something of its own (see `fault()`)
    };

    // An empty handle: abort does nothing, join returns at once.
    Task() = default;

    // Starts `body` on a new strand of `ex`. The handle may be dropped: the task keeps running.
    static Task spawn(asio::any_io_executor ex, asio::awaitable<void> body);

    // Requests the stop. Callable from any thread, any number of times; returns at once.
    void abort() const;
    // Suspends until the task has ended, however it ends. Never throws for the task's outcome.
    asio::awaitable<void> join() const;
    // The same with a limit: true when the task ended, false when the time ran out first.
    asio::awaitable<bool> join_for(Duration d) const;
    // Stop and wait: abort(), then join().
    asio::awaitable<void> stop() const;

    bool valid() const { return shared_ != nullptr; }
    // True when called from code running inside this task (the body, anything it awaits, and
    // races it starts with `with_timeout`): a task-local "am I this task?" test that follows
    // the task across worker threads. Lets a task avoid waiting for itself.
    bool running_here() const;
    bool finished() const;
    State state() const;
    // The description of the fault when the state is Failed, else empty.
    std::string fault() const;

    // Aborts every task running on `ctx`, and from now on every task spawned there as soon as it
    // starts. Callable from any thread; returns at once. For tearing a context down: nothing
    // started there afterwards may keep it busy.
    static void abort_all(asio::execution_context& ctx);
    // Blocks the calling thread (never a thread that runs `ctx`) until every task of `ctx` has
    // ended or `deadline` has passed; true when none is left.
    static bool wait_all_ended(asio::execution_context& ctx, TimePoint deadline);
    // How many tasks of `ctx` have not ended yet (for tests that check nothing is left behind).
    static std::size_t running_count(asio::execution_context& ctx);

private:
    struct Shared;
    class Registry;
    explicit Task(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillrace::async
