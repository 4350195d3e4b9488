// `_bridge_probe`: a test-only extension module (never shipped) that drives the bridge's runtime,
// future bridge and event sink with synthetic engine operations and events, so their Python-side
// behaviour can be tested on its own. It links its own copy of the bridge, with its own runtime
// and its own exit hook.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "log/log.hpp"
#include "python/bind.hpp"
#include "python/events.hpp"
#include "python/pyfuture.hpp"
#include "python/registry.hpp"
#include "python/runtime.hpp"

namespace quillrace::python {
namespace {

using grbl::SessionError;

asio::awaitable<void> pause(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

// An engine-like operation: waits, then yields 42, fails with the named SessionError kind, or
// throws (a programming fault).
asio::awaitable<SessionResult<int>> operation(double seconds, std::string outcome,
                                              std::string message) {
    co_await pause(seconds);
    if (outcome == "value" || outcome == "bad_value") co_return 42;
    if (outcome == "connection") co_return Unexpected{SessionError::connection(message)};
    if (outcome == "timeout") co_return Unexpected{SessionError::timeout()};
    if (outcome == "device") co_return Unexpected{SessionError::device(message)};
    if (outcome == "buffer_stall") co_return Unexpected{SessionError::buffer_stall(message)};
    if (outcome == "other") co_return Unexpected{SessionError::other(message)};
    throw std::runtime_error("fault: " + message);
}

asio::awaitable<SessionResult<void>> void_operation(double seconds) {
    co_await pause(seconds);
    co_return SessionResult<void>{};
}

// operation(seconds, outcome="value", message="") -> future
PyObject* probe_operation(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args(args, kwargs, "operation", {"seconds", "outcome", "message"}, 1, a))
            return nullptr;
        double seconds = 0;
        std::string outcome = "value";
        std::string message;
        if (!to_float("seconds", a[0], seconds)) return nullptr;
        if (a[1] && !to_text("outcome", a[1], outcome)) return nullptr;
        if (a[2] && !to_text("message", a[2], message)) return nullptr;
        if (outcome == "void") return spawn_future(void_operation(seconds));
        bool bad = outcome == "bad_value";
        return spawn_future<int>(operation(seconds, outcome, message), [bad](int& v) -> Ref {
            if (bad) {
                PyErr_SetString(PyExc_ValueError, "cannot convert");
                return {};
            }
            return Ref::steal(PyLong_FromLong(v));
        });
    });
}

// ---- a sink driven like the engine drives it -------------------------------------------------------

using SinkPtr = std::shared_ptr<PythonEventSink>;
PyObject* sink_type_cache = nullptr;

// Raises `count` state changes (status reports with x = 1..count), then the other events once
// each, from a coroutine on the runtime, as the session's reader does.
asio::awaitable<void> raise_events(SinkPtr sink, int states, bool others) {
    for (int i = 1; i <= states; ++i) {
        grbl::DeviceState s;
        s.status = grbl::DeviceStatus::Idle;
        s.machine_pos = {double(i), 0.0, 0.0};
        sink->state_changed(s);
    }
    if (!others) co_return;
    sink->connection_status_changed(grbl::ConnectionStatus::Connected, std::nullopt);
    sink->command_status_changed(grbl::ConnectionStatus::Error, "error:20");
    sink->job_finished();
    sink->probe_status_changed("Probing Z...");
    sink->wcs_updated({{"G54", {1.0, 2.0, 3.0}}, {"G55", {-1.5, 0.0, 0.25}}});
    sink->config_changed("rx_buffer_size", 128);
    co_return;
}

asio::awaitable<void> raise_progress(SinkPtr sink, std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i <= last; ++i) sink->on_command_done(i);
    co_return;
}

PyObject* sink_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kwargs, "Sink", {"event_callback"}, 0, a)) return nullptr;
        return box_new<SinkPtr>(type, std::make_shared<PythonEventSink>(Ref::borrow(a[0])));
    });
}

PyObject* sink_capture_loop(PyObject* self, PyObject*) {
    return entry([&]() -> PyObject* {
        if (!unbox<SinkPtr>(self)->capture_loop()) return nullptr;
        Py_RETURN_NONE;
    });
}

// Drives a raising coroutine to its end on the calling thread (an emitter never waits for
// Python, so this is safe with the interpreter lock held).
void run_here(asio::awaitable<void> body) {
    asio::io_context local;
    asio::co_spawn(local, std::move(body), asio::detached);
    local.run();
}

// raise_events(states, others=False, here=False): spawned on the runtime, or with `here` raised
// on the calling thread before returning.
PyObject* sink_raise_events(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args(args, kwargs, "raise_events", {"states", "others", "here"}, 1, a))
            return nullptr;
        std::int64_t states = 0;
        bool others = false;
        bool here = false;
        if (!to_int("states", a[0], states)) return nullptr;
        if (a[1] && !to_bool("others", a[1], others)) return nullptr;
        if (a[2] && !to_bool("here", a[2], here)) return nullptr;
        auto body = raise_events(unbox<SinkPtr>(self), int(states), others);
        if (here) run_here(std::move(body));
        else runtime_handle().spawn(std::move(body));
        Py_RETURN_NONE;
    });
}

// raise_progress(first, last, here=False): as raise_events.
PyObject* sink_raise_progress(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args(args, kwargs, "raise_progress", {"first", "last", "here"}, 2, a))
            return nullptr;
        std::int64_t first = 0, last = 0;
        bool here = false;
        if (!to_int("first", a[0], first) || !to_int("last", a[1], last)) return nullptr;
        if (a[2] && !to_bool("here", a[2], here)) return nullptr;
        auto body = raise_progress(unbox<SinkPtr>(self), first, last);
        if (here) run_here(std::move(body));
        else runtime_handle().spawn(std::move(body));
        Py_RETURN_NONE;
    });
}

PyObject* sink_set_progress_callback(PyObject* self, PyObject* callback) {
    return entry([&]() -> PyObject* {
        AnyThreadRef cb;
        if (callback != Py_None) cb = AnyThreadRef(Ref::borrow(callback));
        unbox<SinkPtr>(self)->set_progress_callback(std::move(cb));
        Py_RETURN_NONE;
    });
}

void sink_dealloc(PyObject* self) {
    GilHeld held;
    box_dealloc<SinkPtr>(self);
}

PyMethodDef kSinkMethods[] = {
    {"capture_loop", sink_capture_loop, METH_NOARGS, nullptr},
    {"raise_events", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(sink_raise_events)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_progress",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(sink_raise_progress)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_progress_callback", sink_set_progress_callback, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSinkSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sink_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sink_dealloc)},
    {Py_tp_methods, kSinkMethods},
    {0, nullptr},
};

PyType_Spec kSinkSpec = {"_bridge_probe.Sink", sizeof(Boxed<SinkPtr>), 0, Py_TPFLAGS_DEFAULT,
                         kSinkSlots};

// ---- module --------------------------------------------------------------------------------------

PyObject* probe_shutdown(PyObject*, PyObject*) {
    return entry([]() -> PyObject* {
        shutdown_runtime();
        Py_RETURN_NONE;
    });
}

// configure_log(filter, path): this module's own copy of the logger, like init_logging.
PyObject* probe_configure_log(PyObject*, PyObject* args) {
    return entry([&]() -> PyObject* {
        const char* filter = nullptr;
        const char* path = nullptr;
        if (!PyArg_ParseTuple(args, "ss", &filter, &path)) return nullptr;
        log::configure(filter, std::string(path));
        Py_RETURN_NONE;
    });
}

PyMethodDef kFunctions[] = {
    {"configure_log", probe_configure_log, METH_VARARGS, nullptr},
    {"operation", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(probe_operation)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"shutdown", probe_shutdown, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_probe(PyObject* m) {
    return entry([&]() -> int {
        PyTypeObject* sink = cached_type(sink_type_cache, &kSinkSpec);
        if (!sink || PyModule_AddObjectRef(m, "Sink", reinterpret_cast<PyObject*>(sink)) < 0)
            return -1;
        // Like the real module: the exit hook goes straight to atexit.
        Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
        Ref shutdown = Ref::steal(PyObject_GetAttrString(m, "shutdown"));
        if (!atexit || !shutdown) return -1;
        Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", shutdown.get()));
        return done ? 0 : -1;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {0, nullptr},
};

PyModuleDef kProbe = {
    PyModuleDef_HEAD_INIT, "_bridge_probe", "Test-only driver of the bridge.", 0, kFunctions,
    kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quillrace::python

extern "C" PyMODINIT_FUNC PyInit__bridge_probe(void) {
    return PyModuleDef_Init(&quillrace::python::kProbe);
}
