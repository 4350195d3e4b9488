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

bool schedule(FutureTarget& target, Outcome& outcome) {
    Ref setter = Ref::steal(PyObject_GetAttrString(
        target.future.get(), outcome.is_error ? "set_exception" : "set_result"));
    if (!setter) return false;
    // The future's state is not inspected: a future the caller cancelled meanwhile makes asyncio
    // report InvalidStateError through the loop's exception handler, and the operation's effect
    // on the device has happened all the same.
    Ref done = Ref::steal(PyObject_CallMethod(target.loop.get(), "call_soon_threadsafe", "OO",
                                              setter.get(), outcome.object.get()));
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
