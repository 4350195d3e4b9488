// The bridge from engine operations to asyncio futures. A method on the Python thread hands an
// operation (a coroutine yielding a value or a SessionError) to `spawn_future`, which creates a
// future on the caller's running loop and runs the operation on the shared runtime. When it ends,
// the result is converted (or the error mapped to its exception) with the interpreter lock held
// and the future is completed on its loop's thread through `loop.call_soon_threadsafe`, unless it
// is done by then (the caller cancelled it): it is then left alone, and nothing is reported. An
// operation started with a stop is given up when its future is cancelled (a job is cancelled, a
// command not yet written is withdrawn). If the loop cannot take the outcome (it is closed), the
// Python error is printed to standard error and the future stays pending.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "grbl/result.hpp"
#include "grbl/session/error.hpp"
#include "grbl/session/shared.hpp"
#include "python/bind.hpp"
#include "python/runtime.hpp"

namespace quillrace::python {

template <class T>
using SessionResult = Expected<T, grbl::SessionError>;

// The RuntimeError text of an operation started after the runtime has shut down.
inline constexpr const char* kRuntimeShutDownMessage =
    "the quillrace runtime has shut down (the interpreter is exiting); the operation was not "
    "started";

// The exception a SessionError becomes at the Python boundary (a new reference; null with a
// Python error set if even that failed). Interpreter lock held.
Ref session_error_to_python(const grbl::SessionError& error);

namespace detail {

// Where an outcome goes: the loop and its future. Released only with the interpreter lock.
struct FutureTarget {
    AnyThreadRef loop;
    AnyThreadRef future;
};

// Python thread, lock held: asyncio's running loop and a new future on it. False with the Python
// error set when there is no running loop (or asyncio fails).
bool make_future(FutureTarget& target);

// What the operation produced, ready for the loop: a Python value or an exception instance.
struct Outcome {
    AnyThreadRef object;
    bool is_error = false;
};

// Interpreter lock held: the pending Python error as an exception instance.
Outcome fetch_error();
// Interpreter lock held: the panic exception for an operation that failed with a C++ exception.
Outcome fault_outcome(std::exception_ptr fault);

// Runtime thread, lock not held: takes the lock and schedules the outcome on the target's loop,
// printing the Python error when the loop refuses it. Does nothing once the interpreter exits.
void schedule_outcome(FutureTarget& target, Outcome& outcome);

// Python thread, lock held: gives `stop` up when the target's future is cancelled (a done
// callback on the future). False with a Python error set if it cannot be installed.
bool stop_when_cancelled(FutureTarget& target, grbl::StopPtr stop);

// Python thread, lock held: fails the target's future at once because the runtime has shut down
// and cannot run the operation. False with a Python error set if even that failed.
bool fail_after_shutdown(FutureTarget& target);

}  // namespace detail

// What a conversion may return instead of a plain value: an object that is either the result
// or, with `is_error`, the exception the future fails with.
struct Settled {
    Ref object;
    bool is_error = false;
};

namespace detail {

template <class T, class Convert>
struct Bridge {
    explicit Bridge(Convert c) : convert(std::move(c)) {}

    Convert convert;
    FutureTarget target;
    std::optional<SessionResult<T>> result;
    std::exception_ptr fault;

    // Runs as a plain handler on the interpreter thread (the interpreter lock must never be
    // taken inside a coroutine frame).
    void finish() {
        Outcome outcome;
        {
            GilGuard gil;
            if (!gil.held()) return;
            if (fault || !result) {
                outcome = fault_outcome(fault);
            } else if (result->has_value()) {
                Settled value;
                if constexpr (std::is_void_v<T>) value = settled(convert());
                else value = settled(convert(result->value()));
                if (value.object) outcome = Outcome{AnyThreadRef(std::move(value.object)), value.is_error};
                else outcome = fetch_error();
            } else {
                Ref exc = session_error_to_python(result->error());
                if (exc) outcome = Outcome{AnyThreadRef(std::move(exc)), true};
                else outcome = fetch_error();
            }
        }
        // The operation's own state (session references, buffers) goes without the lock.
        result.reset();
        fault = nullptr;
        schedule_outcome(target, outcome);
    }

    static Settled settled(Ref value) { return Settled{std::move(value), false}; }
    static Settled settled(Settled value) { return value; }
};

// The bridge task: runs the operation, then leaves the coroutine for a plain handler that
// takes the interpreter lock.
template <class T, class Convert>
asio::awaitable<void> run_bridge(std::shared_ptr<Bridge<T, Convert>> bridge,
                                 asio::awaitable<SessionResult<T>> op,
                                 asio::any_io_executor interpreter) {
    try {
        bridge->result.emplace(co_await std::move(op));
    } catch (...) {
        bridge->fault = std::current_exception();
    }
    asio::post(interpreter, [bridge] { bridge->finish(); });
}

}  // namespace detail

// Starts `op` on the shared runtime and returns a new asyncio future (a new reference) that
// resolves to `convert(value)` or to the exception the SessionError maps to. `convert` runs with
// the interpreter lock held on a runtime thread: `Ref(T&)` (or `Ref()` for a void result),
// returning a null Ref with a Python error set on failure, which then becomes the outcome; it
// may return a `Settled` instead, to fail the future with an exception of its own. Given a
// stop, cancelling the future gives the operation up through it.
// Returns null with a Python error set, and drops `op` unstarted, when the caller has no
// running event loop. After the runtime has been shut down the operation is dropped unstarted
// and the future is returned already failed with RuntimeError (kRuntimeShutDownMessage).
// Whatever `convert` captures may be dropped on a runtime thread: hold Python objects in it as
// AnyThreadRef.
template <class T, class Convert>
PyObject* spawn_future(asio::awaitable<SessionResult<T>> op, Convert convert,
                       grbl::StopPtr stop = nullptr) {
    auto bridge = std::make_shared<detail::Bridge<T, Convert>>(std::move(convert));
    if (!detail::make_future(bridge->target)) return nullptr;
    if (stop && !detail::stop_when_cancelled(bridge->target, std::move(stop))) return nullptr;
    Ref future = bridge->target.future.new_ref();

    const RuntimeHandle& rt = runtime_handle();
    if (!rt.spawn(detail::run_bridge(bridge, std::move(op), rt.interpreter_executor())) &&
        !detail::fail_after_shutdown(bridge->target))
        return nullptr;
    return future.release();
}

// A void operation resolves to the empty tuple.
inline PyObject* spawn_future(asio::awaitable<SessionResult<void>> op,
                              grbl::StopPtr stop = nullptr) {
    return spawn_future<void>(std::move(op), [] { return Ref::steal(PyTuple_New(0)); },
                              std::move(stop));
}

}  // namespace quillrace::python
