// The job outcome exceptions (see outcome.hpp).
#include "python/grbl/outcome.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "python/grbl/types.hpp"

namespace quillrace::python {

namespace {

constexpr const char* kFailedDoc =
    "A job that did not run to its end: the controller answered a line with an\n"
    "error, raised an alarm, stopped taking lines or answering, or the link was\n"
    "lost.\n\n"
    "Attributes: `reason` (\"error\", \"alarm\", \"reset\", \"stall\", \"link_lost\" or\n"
    "\"fault\"), `line_number` (the 1-based program line that caused it, or None),\n"
    "`line` (that line as given, or None), `error` (the controller's DeviceError,\n"
    "or None) and `acknowledged` (program lines acknowledged with ok).";

constexpr const char* kCancelledDoc =
    "A job that was cancelled: by `cancel()`, by `disconnect()`, or because the\n"
    "future of its `run` was cancelled. The machine was soft-reset and the safety\n"
    "commands sent. Not asyncio.CancelledError: the caller's task was not cancelled.\n\n"
    "Attributes as JobFailed, with `reason` \"cancelled\".";

// Creates the class as a RuntimeError subclass on first call and returns it borrowed from the
// cache. If creation fails, the cache stays null, so the next call tries again.
PyObject* make_type(PyObject*& cache, const char* name, const char* doc) {
    if (!cache) cache = PyErr_NewExceptionWithDoc(name, doc, PyExc_RuntimeError, nullptr);
    return cache;
}

PyObject* failed_cache = nullptr;
PyObject* cancelled_cache = nullptr;

// The exceptions built so far, by outcome: weak on both sides, so an entry lives only while
// the outcome is still to be delivered somewhere and its exception is still held (once nobody
// holds it, which object a later delivery gets cannot be told apart). Guarded by the
// interpreter lock; never destroyed (it may hold references at exit).
struct Built {
    std::weak_ptr<const grbl::JobOutcome> outcome;
    Ref weak_object;
    PyObject* object() const { return PyWeakref_GetObject(weak_object.get()); }
    // Both halves must still exist. PyWeakref_GetObject yields Py_None once the exception has been
    // collected.
    bool alive() const { return !outcome.expired() && object() != Py_None; }
};
std::vector<Built>& built() {
    // A function-local static allocated on first use and never freed.
    static auto* items = new std::vector<Built>();
    return *items;
}

// A null `value` from a failed conversion is reported as false without calling
// PyObject_SetAttrString. The Ref drops its own reference once the attribute holds one.
bool set(PyObject* o, const char* name, Ref value) {
    return value && PyObject_SetAttrString(o, name, value.get()) == 0;
}

Ref opt_u64(const std::optional<std::uint64_t>& v) {
    return v ? Ref::steal(PyLong_FromUnsignedLongLong(*v)) : none();
}

// The type is chosen by `ending` alone: Cancelled gives JobCancelled and any other ending gives
// JobFailed. The message is the sole constructor argument. Any failed attribute drops the
// half-built exception and returns an empty Ref.
Ref build(const grbl::JobOutcome& outcome) {
    PyObject* type = outcome.ending == grbl::JobOutcome::Ending::Cancelled ? job_cancelled_type()
                                                                           : job_failed_type();
    if (!type) return {};
    Ref message = str(outcome.message);
    if (!message) return {};
    Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
    if (!exc) return {};
    PyObject* o = exc.get();
    if (!set(o, "reason", str(outcome.reason)) ||
        !set(o, "line_number", opt_u64(outcome.line_number)) ||
        !set(o, "line", outcome.line ? str(*outcome.line) : none()) ||
        !set(o, "error", outcome.error ? to_python(*outcome.error) : none()) ||
        !set(o, "acknowledged", Ref::steal(PyLong_FromUnsignedLongLong(outcome.acknowledged))))
        return {};
    return exc;
}

}  // namespace

PyObject* job_failed_type() {
    return make_type(failed_cache, "quillrace.grbl.JobFailed", kFailedDoc);
}

PyObject* job_cancelled_type() {
    return make_type(cancelled_cache, "quillrace.grbl.JobCancelled", kCancelledDoc);
}

// A null or finished outcome maps to None. Dead entries are purged before the lookup, which keeps
// the vector from growing with past jobs. Delivering the same live outcome twice returns the same
// exception object. Otherwise a new one is built and recorded only weakly, so the returned Ref is
// its only strong reference.
Ref job_outcome_object(const grbl::JobOutcomePtr& outcome) {
    if (!outcome || outcome->finished()) return none();
    auto& items = built();
    std::erase_if(items, [](const Built& b) { return !b.alive(); });
    for (const Built& b : items)
        if (b.outcome.lock() == outcome) return Ref::borrow(b.object());
    Ref exc = build(*outcome);
    if (!exc) return {};
    Ref weak = Ref::steal(PyWeakref_NewRef(exc.get(), nullptr));
    if (!weak) return {};
    items.push_back(Built{outcome, std::move(weak)});
    return exc;
}

// With no outcome or a finished one, the result is an empty tuple and false. Otherwise it is the
// outcome's exception and true, so the flag is set only when the value is an exception.
Settled job_result(const grbl::JobOutcomePtr& outcome) {
    if (!outcome || outcome->finished()) return Settled{Ref::steal(PyTuple_New(0)), false};
    return Settled{job_outcome_object(outcome), true};
}

}  // namespace quillrace::python
