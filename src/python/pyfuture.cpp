// The future bridge's non-generic half: creating the future, mapping SessionError to its
// exception, and scheduling an outcome on the future's loop.
#include "python/pyfuture.hpp"

namespace quillrace::python {

Ref session_error_to_python(const grbl::SessionError& error) {
    using Kind = grbl::SessionError::Kind;
    PyObject* type = PyExc_RuntimeError;
    switch (error.kind) {
        case Kind::Connection:
        case Kind::BufferStall: type = PyExc_ConnectionError; break;
        case Kind::Timeout: type = PyExc_TimeoutError; break;
        case Kind::Device:
        case Kind::Other: type = PyExc_RuntimeError; break;
        case Kind::InvalidInput: type = PyExc_ValueError; break;
    }
    Ref message = str(error.display());
    if (!message) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
}

namespace detail {

namespace {

// Prints the pending Python error with its traceback to standard error.
void print_error() {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        // The standard printer would end the process for this one.
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyErr_PrintEx(0);
}

// settle(future, value, is_error), run on the future's loop: sets the result or the exception
// unless the future is done already (its caller cancelled it), which would raise
// InvalidStateError in the loop's exception handler.
PyObject* settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry([&]() -> PyObject* {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "settle() takes 3 arguments");
            return nullptr;
        }
        Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
        if (!done) return nullptr;
        const int is_done = PyObject_IsTrue(done.get());
        if (is_done < 0) return nullptr;
        if (is_done) Py_RETURN_NONE;
        const int is_error = PyObject_IsTrue(args[2]);
        if (is_error < 0) return nullptr;
        Ref method = str(is_error ? "set_exception" : "set_result");
        if (!method) return nullptr;
        // (Not PyObject_CallMethod with "O": a tuple result, such as (), would be unpacked.)
        return PyObject_CallMethodObjArgs(args[0], method.get(), args[1], nullptr);
    });
}

PyMethodDef kSettleDef = {"settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle)),
                          METH_FASTCALL, nullptr};

// The done callback of a future whose operation can be given up: `self` is a capsule holding
// the stop; the argument is the future.
constexpr const char* kStopCapsule = "quillrace.operation_stop";

PyObject* stop_if_cancelled(PyObject* capsule, PyObject* future) {
    return entry([&]() -> PyObject* {
        Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
        if (!cancelled) return nullptr;
        const int is_cancelled = PyObject_IsTrue(cancelled.get());
        if (is_cancelled < 0) return nullptr;
        if (is_cancelled) {
            auto* stop =
                static_cast<grbl::StopPtr*>(PyCapsule_GetPointer(capsule, kStopCapsule));
            if (!stop) return nullptr;
            // Only posts work to the runtime: never waits on the loop's thread.
            (*stop)->stop();
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef kStopDef = {"stop_if_cancelled", stop_if_cancelled, METH_O, nullptr};

void free_stop(PyObject* capsule) {
    GilHeld held;
    delete static_cast<grbl::StopPtr*>(PyCapsule_GetPointer(capsule, kStopCapsule));
}

bool schedule(FutureTarget& target, Outcome& outcome) {
    Ref settle_fn = Ref::steal(PyCFunction_New(&kSettleDef, nullptr));
    if (!settle_fn) return false;
    Ref done = Ref::steal(PyObject_CallMethod(target.loop.get(), "call_soon_threadsafe", "OOOO",
                                              settle_fn.get(), target.future.get(),
                                              outcome.object.get(),
                                              outcome.is_error ? Py_True : Py_False));
    return static_cast<bool>(done);
}

}  // namespace

bool make_future(FutureTarget& target) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return false;
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return false;
    target.loop = AnyThreadRef(std::move(loop));
    target.future = AnyThreadRef(std::move(future));
    return true;
}

Outcome fetch_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "result conversion failed without an exception");
        PyErr_Fetch(&type, &value, &tb);
    }
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref b = Ref::steal(tb);
    if (v && b) PyException_SetTraceback(v.get(), b.get());
    return Outcome{AnyThreadRef(std::move(v)), true};
}

Outcome fault_outcome(std::exception_ptr fault) {
    std::string what = "operation ended without a result";
    if (fault) {
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown internal fault";
        }
    }
    raise_panic(what.c_str());
    return fetch_error();
}

void schedule_outcome(FutureTarget& target, Outcome& outcome) {
    GilGuard gil;
    if (!gil.held()) return;
    if (!outcome.object || !schedule(target, outcome)) {
        // The loop cannot take it (typically: closed). The outcome is lost and the future stays
        // pending; say why on standard error.
        if (PyErr_Occurred()) print_error();
    }
    outcome.object.reset();
    target.future.reset();
    target.loop.reset();
}

bool stop_when_cancelled(FutureTarget& target, grbl::StopPtr stop) {
    auto* held = new grbl::StopPtr(std::move(stop));
    Ref capsule = Ref::steal(PyCapsule_New(held, kStopCapsule, free_stop));
    if (!capsule) {
        delete held;
        return false;
    }
    Ref callback = Ref::steal(PyCFunction_New(&kStopDef, capsule.get()));
    if (!callback) return false;
    Ref added = Ref::steal(
        PyObject_CallMethod(target.future.get(), "add_done_callback", "O", callback.get()));
    return static_cast<bool>(added);
}

bool fail_after_shutdown(FutureTarget& target) {
    // On the loop's own thread (the caller's running loop), so the future may be set directly.
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", kRuntimeShutDownMessage));
    if (!exc) return false;
    Ref done = Ref::steal(
        PyObject_CallMethod(target.future.get(), "set_exception", "O", exc.get()));
    return static_cast<bool>(done);
}

}  // namespace detail
}  // namespace quillrace::python
