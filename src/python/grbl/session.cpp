// GrblSession: constructors, connection and command methods, properties and repr. Every
// asynchronous method converts its arguments on the Python thread, takes a shared reference to
// the session core and hands the operation to the future bridge; nothing here blocks on I/O.
#include "python/grbl/session.hpp"

#include <utility>
#include <vector>

#include "grbl/dialect.hpp"
#include "grbl/transport/factory.hpp"
#include "python/grbl/dialect.hpp"
#include "python/grbl/mock.hpp"
#include "python/grbl/session_config.hpp"
#include "python/grbl/types.hpp"
#include "python/pyfuture.hpp"
#include "python/registry.hpp"
#include "python/runtime.hpp"

namespace quillrace::python {
namespace {

using grbl::SessionShared;
using Core = std::shared_ptr<SessionShared>;

// Class docstring. Its first line and the "--" separator give CPython the constructor's text
// signature.
constexpr const char* kClassDoc =
    "GrblSession(config, dialect=None, event_callback=None)\n--\n\n"
    "A GRBL device session, implemented natively: connection lifecycle (handshake, status "
    "polling, reconnect), queued and interactive commands, and job streaming with "
    "character-counting flow control.\n\n"
    "All async methods return asyncio futures; events are delivered to\n"
    "`event_callback(name, payload)` on the event loop thread.";

// Raised as RuntimeError when config is None, before any mapping check.
constexpr const char* kConfigRequired =
    "config with a 'port' (serial) or 'host' (telnet) is required";

// Builds the object around a new core. `transport` is built from the transport description; the event sink wraps
// `event_callback` (None: no callback).
PyObject* new_session(PyTypeObject* type, grbl::SessionConfig config, grbl::Dialect dialect,
                      std::shared_ptr<grbl::transport::Transport> transport,
                      PyObject* event_callback) {
    // A None callback becomes an empty Ref, so the sink holds no callable; any other value is
    // handed to the sink through Ref::borrow.
    auto sink = std::make_shared<PythonEventSink>(
        is_none(event_callback) ? Ref() : Ref::borrow(event_callback));
    // The core runs on the shared runtime's executor and is given the sink, through which its
    // events reach the Python callback.
    auto core = std::make_shared<SessionShared>(runtime_handle().executor(), std::move(config),
                                                std::move(dialect), sink, std::move(transport));
    // The handle keeps both the core and the sink; the methods reach them through session_of.
    return box_new<SessionHandle>(type, SessionHandle{std::move(core), std::move(sink)});
}

// Constructor. Only config is required, and it must be a non-None mapping. dialect may be None or
// a mapping; event_callback may be None.
PyObject* session_tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args(args, kw, "GrblSession", {"config", "dialect", "event_callback"}, 1, a))
            return nullptr;
        if (is_none(a[0])) {
            PyErr_SetString(PyExc_RuntimeError, kConfigRequired);
            return nullptr;
        }
        if (!check_mapping("config", a[0])) return nullptr;
        if (!is_none(a[1]) && !check_mapping("dialect", a[1])) return nullptr;
        grbl::TransportSpec spec;
        grbl::SessionConfig config;
        grbl::Dialect dialect;
        // The same config mapping is read twice: once for the transport description and once for
        // the session settings. The first failure returns null with its error set.
        if (!transport_spec_from_python(a[0], spec) || !session_config_from_python(a[0], config) ||
            !dialect_from_python(a[1], dialect))
            return nullptr;
        // The transport is built from spec and is given both of the runtime's executors.
        return new_session(type, std::move(config), std::move(dialect),
                           grbl::transport::make_transport(spec, runtime_handle().executor(),
                                                           runtime_handle().blocking_executor()),
                           a[2]);
    });
}

// Static method. Under METH_STATIC, CPython passes no class in cls, so the type comes from
// session_type instead. transport must be a mock state; config and dialect may be None.
PyObject* with_transport(PyObject* cls, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[4];
        if (!parse_args(args, kw, "with_transport",
                        {"transport", "config", "dialect", "event_callback"}, 1, a))
            return nullptr;
        std::shared_ptr<grbl::transport::MockState> mock = mock_state("transport", a[0]);
        // A null mock means the conversion of transport failed, and its error is already set.
        if (!mock) return nullptr;
        if (!is_none(a[1]) && !check_mapping("config", a[1])) return nullptr;
        if (!is_none(a[2]) && !check_mapping("dialect", a[2])) return nullptr;
        grbl::SessionConfig config;
        grbl::Dialect dialect;
        if (!session_config_from_python(a[1], config) || !dialect_from_python(a[2], dialect))
            return nullptr;
        PyTypeObject* type = session_type();
        if (!type) return nullptr;
        return new_session(type, std::move(config), std::move(dialect),
                           std::make_shared<grbl::transport::MockTransport>(std::move(mock)),
                           a[3]);
    });
}

// ---- asynchronous methods ---------------------------------------------------------------------

SessionResult<void> ok() { return SessionResult<void>{}; }

// The sink's loop is captured before the coroutine is spawned; within this file, only connect does
// so. A failed capture returns null, and no connection is started.
PyObject* connect(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, "connect", {}, 0, nullptr)) return nullptr;
        SessionHandle& h = session_of(self);
        if (!h.sink->capture_loop()) return nullptr;
        // The coroutine lambda has no captures and takes core by value. The shared_ptr copy
        // therefore lives in the coroutine frame and keeps the core alive until the operation
        // ends, even if the Python object is freed first.
        return spawn_future([](Core core) -> asio::awaitable<SessionResult<void>> {
            co_await core->connect();
            co_return ok();
        }(h.core));
    });
}

PyObject* disconnect(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, "disconnect", {}, 0, nullptr)) return nullptr;
        // Same pattern as connect, but without capturing a loop.
        return spawn_future([](Core core) -> asio::awaitable<SessionResult<void>> {
            co_await core->disconnect();
            co_return ok();
        }(session_of(self).core));
    });
}

PyObject* wait_connected(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "wait_connected", {"timeout"}, 0, a)) return nullptr;
        std::optional<double> timeout;
        if (!to_opt_float("timeout", a[0], timeout)) return nullptr;
        // A timeout of None means no limit. The result of wait_connected, success or error,
        // becomes the future's outcome unchanged.
        return spawn_future(
            [](Core core, std::optional<double> t) -> asio::awaitable<SessionResult<void>> {
                co_return co_await core->wait_connected(t);
            }(session_of(self).core, timeout));
    });
}

// Converter that the future applies to the command's response lines.
Ref lines_to_python(std::vector<std::string>& lines) { return str_list(lines); }

// Shared body of both command methods. Interactive chooses, at compile time, which core call the
// coroutine awaits.
template <bool Interactive>
PyObject* execute(PyObject* self, PyObject* args, PyObject* kw, const char* name) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, name, {"command"}, 1, a)) return nullptr;
        std::string command;
        if (!to_text("command", a[0], command)) return nullptr;
        // One OperationStop is shared by the coroutine and spawn_future, so both sides hold the
        // same stop object.
        auto stop = std::make_shared<grbl::OperationStop>();
        // The command is moved into the coroutine frame; the future settles to a list of str built
        // by lines_to_python.
        return spawn_future<std::vector<std::string>>(
            [](Core core, std::string cmd,
               grbl::StopPtr stop) -> asio::awaitable<SessionResult<grbl::Lines>> {
                if constexpr (Interactive)
                    co_return co_await core->execute_interactive_command(std::move(cmd),
                                                                         std::nullopt,
                                                                         std::move(stop));
                else
                    co_return co_await core->execute_command(std::move(cmd), std::nullopt,
                                                             std::move(stop));
            }(session_of(self).core, std::move(command), stop),
            lines_to_python, stop);
    });
}

PyObject* execute_interactive_command(PyObject* self, PyObject* args, PyObject* kw) {
    return execute<true>(self, args, kw, "execute_interactive_command");
}

PyObject* execute_command(PyObject* self, PyObject* args, PyObject* kw) {
    return execute<false>(self, args, kw, "execute_command");
}

// ---- properties -----------------------------------------------------------------------------

PyObject* get_state(PyObject* self, void*) {
    // Converts the core's current state snapshot to a Python object on each access.
    return entry([&]() -> PyObject* { return to_python(session_of(self).core->state()).release(); });
}

PyObject* get_buffer_count(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        // The number of bytes the flow control counts as in flight.
        return PyLong_FromSize_t(session_of(self).core->flow.in_flight_bytes());
    });
}

PyObject* get_rx_buffer_size(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        return PyLong_FromSize_t(session_of(self).core->flow.rx_buffer_size());
    });
}

PyObject* get_pending_commands(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> texts;
        // Copies only the text of each pending entry, in snapshot order.
        for (auto& p : session_of(self).core->flow.pending_snapshot()) texts.push_back(p.text);
        return str_list(texts).release();
    });
}

PyObject* get_job_running(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        // Reads the atomic job flag: True while a job is active.
        return PyBool_FromLong(session_of(self).core->job_active.load() ? 1 : 0);
    });
}

PyObject* get_resource_uri(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        // None when the transport reports no resource URI.
        auto uri = session_of(self).core->transport->resource_uri();
        return (uri ? str(*uri) : none()).release();
    });
}

PyObject* get_firmware(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        // None until the firmware is known, else (name, version).
        auto firmware = session_of(self).core->firmware();
        if (!firmware) return none().release();
        return tuple_of({str(firmware->name), str(firmware->version)}).release();
    });
}

// Renders GrblSession(resource_uri=Some(<quoted uri>), job_running=true), or resource_uri=None
// when the transport has no URI.
PyObject* session_repr(PyObject* self) {
    return entry([&]() -> PyObject* {
        const SessionHandle& h = session_of(self);
        auto uri = h.core->transport->resource_uri();
        std::string text = "GrblSession(resource_uri=";
        text += uri ? "Some(" + grbl::quoted_literal(*uri) + ")" : std::string("None");
        text += ", job_running=";
        text += h.core->job_active.load() ? "true" : "false";
        text += ")";
        return str(text).release();
    });
}

// No terminating entry here. The count comes from std::size below, and all_methods appends the
// terminator after merging every table.
PyMethodDef kCoreMethods[] = {
    {"connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect)),
     METH_VARARGS | METH_KEYWORDS,
     "connect($self)\n--\n\nOpen the connection and start the background tasks."},
    {"disconnect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(disconnect)),
     METH_VARARGS | METH_KEYWORDS,
     "disconnect($self)\n--\n\nStop all background tasks and close the transport."},
    {"wait_connected", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_connected)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_connected($self, timeout=None)\n--\n\nWait until the link status is CONNECTED (at "
     "once if it is). Raises\nTimeoutError after `timeout` seconds (None: no limit), and\n"
     "ConnectionError at once when the session is disconnected by\n`disconnect()`, before or "
     "during the wait. A link that fails and\nis being reconnected is waited for."},
    {"execute_interactive_command",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(execute_interactive_command)),
     METH_VARARGS | METH_KEYWORDS,
     "execute_interactive_command($self, command)\n--\n\nSend a command and synchronously await "
     "its full response,\nblocking any other command from interleaving."},
    {"execute_command", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(execute_command)),
     METH_VARARGS | METH_KEYWORDS,
     "execute_command($self, command)\n--\n\nQueue a command for asynchronous processing and "
     "await its\nresponse."},
};

// METH_STATIC makes it callable on the class, with null passed as its first argument.
PyMethodDef kWithTransport = {
    "with_transport", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(with_transport)),
    METH_VARARGS | METH_KEYWORDS | METH_STATIC,
    "with_transport(transport, config=None, dialect=None, event_callback=None)\n--\n\n"
    "Build a session around a [`MockTransport`] (for tests)."};

// Returns the task count of the shared runtime as an int.
PyObject* runtime_tasks(PyObject*, PyObject*) {
    return entry([]() -> PyObject* { return PyLong_FromSize_t(runtime_task_count()); });
}

// Private, for tests: a session that is gone must leave no task behind.
PyMethodDef kRuntimeTasks = {
    "_runtime_tasks", runtime_tasks, METH_NOARGS | METH_STATIC,
    "_runtime_tasks()\n--\n\nThe number of tasks still running on the shared background "
    "runtime, of every\nsession (0 before it exists)."};

// No terminating entry here; all_properties adds the contributed properties and then the
// terminator.
PyGetSetDef kGetSet[] = {
    {"state", get_state, nullptr, "Current snapshot of the device state.", nullptr},
    {"buffer_count", get_buffer_count, nullptr, nullptr, nullptr},
    {"rx_buffer_size", get_rx_buffer_size, nullptr, nullptr, nullptr},
    {"pending_commands", get_pending_commands, nullptr,
     "Commands awaiting their 'ok' acknowledgement.", nullptr},
    {"job_running", get_job_running, nullptr, nullptr, nullptr},
    {"resource_uri", get_resource_uri, nullptr, nullptr, nullptr},
    {"firmware", get_firmware, nullptr,
     "The firmware that answered `$I` on the current link, as `(name,\nversion)`: "
     "`(\"Grbl\", \"1.1h\")` or `(\"grblHAL\", \"1.1f.20260817\")`;\nNone until then.",
     nullptr},
};

// The properties above, then those contributed by other files, then the end marker.
std::vector<PyGetSetDef>& all_properties() {
    // Built once, on first use. The static vector is never changed afterwards, so the data pointer
    // given to the type slots stays valid for the life of the process.
    static std::vector<PyGetSetDef> props = [] {
        std::vector<PyGetSetDef> v(std::begin(kGetSet), std::end(kGetSet));
        const SessionProperties& c = kSessionControlProperties;
        v.insert(v.end(), c.defs, c.defs + c.count);
        v.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        return v;
    }();
    return props;
}

// Every contributed method table, in the class's order.
const SessionMethods* const kMethodTables[] = {&kSessionCoreMethods, &kSessionJobMethods,
                                                &kSessionMachineMethods, &kSessionControlMethods};

std::vector<PyMethodDef>& all_methods() {
    // Same one-time build for the methods: the tables in order, then the two static methods, then
    // the all-null terminator.
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> v;
        for (const SessionMethods* t : kMethodTables) v.insert(v.end(), t->defs, t->defs + t->count);
        v.push_back(kWithTransport);
        v.push_back(kRuntimeTasks);
        v.push_back({nullptr, nullptr, 0, nullptr});
        return v;
    }();
    return methods;
}

}  // namespace

// Full count of kCoreMethods, which has no terminating entry.
const SessionMethods kSessionCoreMethods = {kCoreMethods, std::size(kCoreMethods)};

PyTypeObject* session_type() {
    // cache holds the type once cached_type has created it, so later calls return the same type
    // object.
    static PyObject* cache = nullptr;
    // The methods and properties slots point into the static vectors built by all_methods and
    // all_properties.
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(session_tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SessionHandle>)},
        {Py_tp_repr, reinterpret_cast<void*>(session_repr)},
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, all_methods().data()},
        {Py_tp_getset, all_properties().data()},
        {0, nullptr},
    };
    // Instances have the size of Boxed<SessionHandle>. Py_TPFLAGS_DEFAULT without
    // Py_TPFLAGS_BASETYPE keeps the class from being subclassed in Python.
    static PyType_Spec spec = {"quillrace.grbl.GrblSession",
                               static_cast<int>(sizeof(Boxed<SessionHandle>)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    return cached_type(cache, &spec);
}

}  // namespace quillrace::python
