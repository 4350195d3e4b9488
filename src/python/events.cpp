// The event sink, the drain scheduling and the `EventDrainer` type (see events.hpp).
#include "python/events.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "python/event_queue.hpp"
#include "python/grbl/outcome.hpp"
#include "python/grbl/types.hpp"
#include "python/runtime.hpp"

namespace quillrace::python {

struct SinkState {
    EventQueue queue;
    AnyThreadRef event_callback;  // set at construction, then only read
    // Set only by the constructor, and every engine event method checks it before calling emit, so
    // a sink built without a callback (null or None) never queues or schedules anything but
    // progress.
    bool has_event_callback = false;

    std::mutex loop_mutex;
    // Written by capture_loop and read by schedule_drain, both under loop_mutex, because
    // capture_loop may replace a closed loop while a drain is being scheduled.
    AnyThreadRef loop;
    // Mirrors "a loop was set" for on_command_done, which checks it without taking loop_mutex;
    // nothing shown sets it back to false.
    std::atomic<bool> loop_captured{false};

    std::mutex progress_mutex;
    // Each reported Progress copies this pointer, and EventQueue merges progress items only when
    // those pointers are identical, so replacing the callback starts a new range.
    std::shared_ptr<const AnyThreadRef> progress_callback;  // none: no callback
};

namespace {

using log::Level;

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    QR_LOG(Level::Warn, log::kEventsTarget, format, std::forward<Args>(args)...);
}

// ---- payloads (loop thread, interpreter lock held) ----------------------------------------------

Ref status_pair(grbl::ConnectionStatus status, const std::optional<std::string>& text) {
    // Any failed conversion yields an empty Ref with the Python error still set; the drain then
    // logs it through take_error_text.
    Ref name = str(grbl::name(status));
    Ref second = text ? str(*text) : none();
    if (!name || !second) return {};
    return Ref::steal(PyTuple_Pack(2, name.get(), second.get()));
}

// Maps each offset name to a tuple of three floats; the first failed key, tuple or insert abandons
// the partly built dict and returns empty with the error set.
Ref offsets_dict(const grbl::WcsOffsets& offsets) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& [name, xyz] : offsets) {
        Ref key = str(name);
        Ref value = Ref::steal(Py_BuildValue("(ddd)", xyz[0], xyz[1], xyz[2]));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

// Builds the second argument of the event callback; std::visit needs one overload for every
// SessionEvent alternative.
struct Payload {
    Ref operator()(const StateChanged& e) const { return to_python(e.state); }
    Ref operator()(const ConnectionStatusChanged& e) const {
        return status_pair(e.status, e.message);
    }
    Ref operator()(const CommandStatusChanged& e) const { return status_pair(e.status, e.text); }
    // JobFinished carries no data, so its payload is an empty tuple.
    Ref operator()(const JobFinished&) const { return Ref::steal(PyTuple_New(0)); }
    Ref operator()(const ProbeStatusChanged& e) const { return str(e.text); }
    Ref operator()(const WcsUpdated& e) const { return offsets_dict(e.offsets); }
    Ref operator()(const ConfigChanged& e) const {
        Ref key = str(e.key);
        Ref value = Ref::steal(PyLong_FromLongLong(e.value));
        if (!key || !value) return {};
        return Ref::steal(PyTuple_Pack(2, key.get(), value.get()));
    }
    Ref operator()(const Progress& e) const { return Ref::steal(PyLong_FromLongLong(e.op_index)); }
    Ref operator()(const JobEnded& e) const { return job_outcome_object(e.outcome); }
};

// ---- the drainer -----------------------------------------------------------------------------------

using DrainerValue = std::shared_ptr<SinkState>;

// Runs on the loop thread with the interpreter lock held. Each event's failure is logged and
// skipped, so one raising callback never keeps the rest of the batch from being delivered, and the
// call itself returns None.
PyObject* drainer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        if ((args && PyTuple_Size(args) > 0) || (kwargs && PyDict_Size(kwargs) > 0)) {
            PyErr_SetString(PyExc_TypeError, "EventDrainer() takes no arguments");
            return nullptr;
        }
        // A copy: a callback may drop the last other owner of the session.
        std::shared_ptr<SinkState> s = unbox<DrainerValue>(self);
        // take clears the pending-drain flag first, so an event emitted by a callback below
        // schedules a new drain instead of joining this batch.
        std::vector<SessionEvent> batch = s->queue.take();
        for (SessionEvent& event : batch) {
            if (auto* progress = std::get_if<Progress>(&event)) {
                // Uses the callback captured when the progress was reported. A merged item with
                // op_index 5 and last 7 makes three calls, with 5, 6 and 7.
                Ref callback = progress->callback ? progress->callback->new_ref() : Ref();
                if (!callback) continue;
                for (std::int64_t op = progress->op_index; op <= progress->last; ++op) {
                    Ref index = Ref::steal(PyLong_FromLongLong(op));
                    Ref r = index ? Ref::steal(PyObject_CallFunctionObjArgs(
                                        callback.get(), index.get(), nullptr))
                                  : Ref();
                    if (!r) warn("progress callback failed: {}", take_error_text());
                }
                continue;
            }
            Ref payload = std::visit(Payload{}, event);
            if (!payload) {
                warn("failed to build the payload of session event {}: {}", event_name(event),
                     take_error_text());
                continue;
            }
            Ref name = str(event_name(event));
            if (!name) {
                warn("event callback failed: {}", take_error_text());
                continue;
            }
            // Only sinks with an event callback queue non-progress events, so this reference is
            // set here.
            Ref r = Ref::steal(PyObject_CallFunctionObjArgs(s->event_callback.get(), name.get(),
                                                            payload.get(), nullptr));
            if (!r) warn("event callback failed: {}", take_error_text());
        }
        Py_RETURN_NONE;
    });
}

// The shared state may lose its last owner here, and with gil_depth above zero its AnyThreadRefs
// are decremented at once instead of queued.
void drainer_dealloc(PyObject* self) {
    // Deallocation runs with the interpreter lock: the state's references may go at once.
    GilHeld held;
    box_dealloc<DrainerValue>(self);
}

// No tp_new slot, and instantiation is disallowed, so drainers are created only by box_new in
// schedule_drain.
PyType_Slot kDrainerSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The loop-side drain callable: invoked via\n"
                    "`loop.call_soon_threadsafe(drain)`; runs on the event loop\n"
                    "thread and delivers every queued event.")},
    {Py_tp_call, reinterpret_cast<void*>(drainer_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(drainer_dealloc)},
    {0, nullptr},
};

PyType_Spec kDrainerSpec = {
    "quillrace.grbl.EventDrainer", sizeof(Boxed<DrainerValue>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kDrainerSlots,
};

// Filled by cached_type the first time a drain is scheduled.
PyObject* drainer_type_cache = nullptr;

// ---- scheduling (plain handler on the interpreter thread) ---------------------------------------------

// Schedules one drain for the batch `trigger` opened. The interpreter lock is taken here, in a
// posted handler, and never in the emitter: emitters run inside engine coroutines.
void schedule_drain(const std::shared_ptr<SinkState>& s, bool progress, std::string_view trigger) {
    // A GilGuard is allowed here because this runs as a plain handler posted to the interpreter
    // executor, never inside a coroutine.
    GilGuard gil;
    // Returns without calling schedule_failed, so the queue's pending flag stays set and later
    // pushes post nothing.
    if (!gil.held()) return;  // exiting: nothing is delivered any more
    Ref loop;
    {
        std::lock_guard lock(s->loop_mutex);
        // A new reference is taken under the mutex so the loop can be used after unlocking even if
        // capture_loop replaces it.
        loop = s->loop.new_ref();
    }
    if (!loop) {
        // Held until the first event after the loop is captured.
        s->queue.schedule_failed();
        return;
    }
    Ref done;
    PyTypeObject* type = cached_type(drainer_type_cache, &kDrainerSpec);
    if (type) {
        // Each scheduled drain gets a new drainer that holds its own shared_ptr to the state.
        Ref drainer = Ref::steal(box_new<DrainerValue>(type, s));
        if (drainer)
            done = Ref::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O",
                                                  drainer.get()));
    }
    // Clearing the pending flag lets the next push retry; the queued events stay where they are.
    if (!done) {
        s->queue.schedule_failed();
        if (progress) warn("failed to schedule command_done: {}", take_error_text());
        else warn("failed to schedule session event {}: {}", trigger, take_error_text());
    }
}

// Called from engine emitters without the interpreter lock. Only the push that opens a batch posts
// to the interpreter executor; trigger points into event_name's static table, so it outlives the
// posted lambda.
void emit(const std::shared_ptr<SinkState>& s, SessionEvent event) {
    bool progress = std::holds_alternative<Progress>(event);
    std::string_view trigger = event_name(event);
    if (!s->queue.push(std::move(event))) return;  // the pending drain delivers it
    const RuntimeHandle& rt = runtime_handle();
    asio::post(rt.interpreter_executor(),
               [s, progress, trigger] { schedule_drain(s, progress, trigger); });
}

}  // namespace

// Fetches and clears the current Python error and formats it as the type's qualified name, a colon
// and str(value), e.g. "ValueError: bad". With no error set it returns "unknown error", and a
// failed name lookup leaves "?". Needs the interpreter lock.
std::string take_error_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return "unknown error";
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref b = Ref::steal(tb);
    std::string text = "?";
    if (Ref qualname = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())))) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(qualname.get(), &n))
            text.assign(s, static_cast<std::size_t>(n));
    }
    // Drops any error from the name lookup so that str() starts with none set.
    PyErr_Clear();
    Ref message = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    const char* m = nullptr;
    Py_ssize_t n = 0;
    if (message) m = PyUnicode_AsUTF8AndSize(message.get(), &n);
    if (!m) {
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    return text + ": " + std::string(m, static_cast<std::size_t>(n));
}

// A null or None callback leaves has_event_callback false, which turns every engine event method
// into a no-op.
PythonEventSink::PythonEventSink(Ref event_callback) : state_(std::make_shared<SinkState>()) {
    if (event_callback && event_callback.get() != Py_None) {
        state_->event_callback = AnyThreadRef(std::move(event_callback));
        state_->has_event_callback = true;
    }
}

PythonEventSink::~PythonEventSink() = default;

// Needs a running asyncio loop on the calling thread: otherwise get_running_loop fails and this
// returns false with the Python error set. An already captured loop that is still open is kept.
bool PythonEventSink::capture_loop() {
    Ref captured;
    {
        std::lock_guard lock(state_->loop_mutex);
        captured = state_->loop.new_ref();
    }
    if (captured) {
        // Kept while it can still run callbacks; a closed one (an earlier asyncio.run has
        // ended) is replaced by the caller's.
        Ref closed = Ref::steal(PyObject_CallMethod(captured.get(), "is_closed", nullptr));
        if (!closed) return false;
        const int is_closed = PyObject_IsTrue(closed.get());
        if (is_closed < 0) return false;
        if (!is_closed) return true;
    }
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return false;
    {
        std::lock_guard lock(state_->loop_mutex);
        // Another caller captured a loop between the two locked sections; that loop is kept and
        // the one fetched here is dropped.
        if (state_->loop.get() != captured.get()) return true;  // replaced meanwhile
        state_->loop = AnyThreadRef(std::move(loop));
        state_->loop_captured.store(true, std::memory_order_release);
    }
    // A drain scheduled on the closed loop never ran: schedule one on the new loop for what it
    // left queued.
    if (captured && state_->queue.reschedule()) {
        asio::post(runtime_handle().interpreter_executor(),
                   [s = state_] { schedule_drain(s, false, "queued events"); });
    }
    return true;
}

// A null callback clears progress reporting. Progress already queued keeps a shared_ptr to the
// callback that was current when it was reported.
void PythonEventSink::set_progress_callback(AnyThreadRef callback) {
    std::shared_ptr<const AnyThreadRef> next;
    if (callback) next = std::make_shared<const AnyThreadRef>(std::move(callback));
    std::shared_ptr<const AnyThreadRef> previous;
    {
        std::lock_guard lock(state_->progress_mutex);
        previous = std::exchange(state_->progress_callback, std::move(next));
    }
    // `previous` is released here, outside the mutex.
}

// Engine-side event methods run on runtime threads and only queue a value; Python objects are
// built later by the drain.
void PythonEventSink::state_changed(const grbl::DeviceState& state) {
    if (state_->has_event_callback) emit(state_, StateChanged{state});
}

void PythonEventSink::connection_status_changed(grbl::ConnectionStatus status,
                                                std::optional<std::string> message) {
    if (state_->has_event_callback)
        emit(state_, ConnectionStatusChanged{status, std::move(message)});
}

void PythonEventSink::command_status_changed(grbl::ConnectionStatus status,
                                             std::optional<std::string> text) {
    if (state_->has_event_callback) emit(state_, CommandStatusChanged{status, std::move(text)});
}

void PythonEventSink::job_finished() {
    if (state_->has_event_callback) emit(state_, JobFinished{});
}

void PythonEventSink::probe_status_changed(std::string text) {
    if (state_->has_event_callback) emit(state_, ProbeStatusChanged{std::move(text)});
}

void PythonEventSink::wcs_updated(const grbl::WcsOffsets& offsets) {
    if (state_->has_event_callback) emit(state_, WcsUpdated{offsets});
}

void PythonEventSink::config_changed(std::string key, std::int64_t value) {
    if (state_->has_event_callback) emit(state_, ConfigChanged{std::move(key), value});
}

void PythonEventSink::job_ended(grbl::JobOutcomePtr outcome) {
    if (state_->has_event_callback) emit(state_, JobEnded{std::move(outcome)});
}

void PythonEventSink::on_command_done(std::int64_t op_index) {
    // A copy is taken under the mutex so the callback cannot be released by set_progress_callback
    // while it is being queued.
    std::shared_ptr<const AnyThreadRef> callback;
    {
        std::lock_guard lock(state_->progress_mutex);
        callback = state_->progress_callback;
    }
    if (!callback) return;
    // Progress raised before any loop was captured is dropped, not held.
    if (!state_->loop_captured.load(std::memory_order_acquire)) return;
    emit(state_, Progress{op_index, std::move(callback)});
}

}  // namespace quillrace::python
