// `MockTransport` for Python: tests and device emulators push bytes to the session, read what it
// wrote and simulate link trouble. Every method only takes a short engine lock; none calls back
// into Python while holding one.
#include "python/grbl/mock.hpp"

namespace quillrace::python {
namespace {

using grbl::transport::Bytes;
using grbl::transport::MockState;
using Holder = std::shared_ptr<MockState>;

// The returned reference stays valid for as long as `self` keeps its Holder.
MockState& state_of(PyObject* self) { return *unbox<Holder>(self); }

// Builds one bytes object per chunk, in order. PyList_SetItem steals `b`, so no decref is needed.
// On failure the empty Ref is returned and the partly filled list is released with it.
Ref bytes_list(const std::vector<Bytes>& chunks) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(chunks.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Bytes& c = chunks[i];
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c.data()),
                                                static_cast<Py_ssize_t>(c.size()));
        if (!b) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), b);
    }
    return list;
}

// Takes no arguments. Each new object owns a fresh MockState, so two MockTransports never share a
// byte log.
PyObject* mock_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, "MockTransport", {}, 0, nullptr)) return nullptr;
        return box_new<Holder>(type, std::make_shared<MockState>());
    });
}

PyObject* mock_repr(PyObject*) {
    return entry([&]() -> PyObject* { return PyUnicode_FromString("MockTransport()"); });
}

// The data goes through to_bytes before MockState.push, so any value that to_bytes rejects fails
// with an error and nothing is queued.
PyObject* mock_push(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "push", {"data"}, 1, a)) return nullptr;
        Bytes data;
        if (!to_bytes("data", a[0], data)) return nullptr;
        state_of(self).push(std::move(data));
        Py_RETURN_NONE;
    });
}

// Returns the whole write log each time. Unlike take_new_sent, calling it has no effect on the
// cursor.
PyObject* mock_sent(PyObject* self, PyObject*) {
    return entry([&]() -> PyObject* { return bytes_list(state_of(self).sent()).release(); });
}

PyObject* mock_take_new_sent(PyObject* self, PyObject*) {
    return entry([&]() -> PyObject* { return bytes_list(state_of(self).take_new_sent()).release(); });
}

PyObject* mock_clear_sent(PyObject* self, PyObject*) {
    return entry([&]() -> PyObject* {
        state_of(self).clear_sent();
        Py_RETURN_NONE;
    });
}

PyObject* mock_set_connected(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "set_connected", {"connected"}, 1, a)) return nullptr;
        bool connected = false;
        if (!to_bool("connected", a[0], connected)) return nullptr;
        state_of(self).set_connected(connected);
        Py_RETURN_NONE;
    });
}

// A minimum count of 0 makes `message` optional. The value is read with to_opt_text, so the state
// receives an optional string rather than a plain one.
PyObject* mock_set_write_error(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "set_write_error", {"message"}, 0, a)) return nullptr;
        std::optional<std::string> message;
        if (!to_opt_text("message", a[0], message)) return nullptr;
        state_of(self).set_write_error(std::move(message));
        Py_RETURN_NONE;
    });
}

// The keyword-taking functions are cast through `void (*)()` to PyCFunction, which keeps the
// compiler from warning about incompatible function types. The "name($self, ...)\n--\n\n" prefix
// of each docstring is the text-signature form that inspect reads. The all-null entry ends the
// table.
PyMethodDef kMethods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mock_push)),
     METH_VARARGS | METH_KEYWORDS,
     "push($self, data)\n--\n\nDeliver bytes to the session as if the device sent them."},
    {"sent", mock_sent, METH_NOARGS, "sent($self)\n--\n\nAll bytes written to the device so far."},
    {"take_new_sent", mock_take_new_sent, METH_NOARGS,
     "take_new_sent($self)\n--\n\nWrites recorded since the previous call (or the last\n"
     "`clear_sent`): a monotonic cursor, so clearing the log never\n"
     "skips or replays chunks.  This is what device emulators\nshould consume."},
    {"clear_sent", mock_clear_sent, METH_NOARGS,
     "clear_sent($self)\n--\n\nClear the recorded sent bytes."},
    {"set_connected", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mock_set_connected)),
     METH_VARARGS | METH_KEYWORDS,
     "set_connected($self, connected)\n--\n\nSimulate connect/disconnect of the physical link."},
    {"set_write_error",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mock_set_write_error)),
     METH_VARARGS | METH_KEYWORDS,
     "set_write_error($self, message=None)\n--\n\nFail subsequent writes with this message (and "
     "mark the link\ndown), simulating an unplugged cable."},
    {nullptr, nullptr, 0, nullptr},
};

// box_dealloc<Holder> releases the shared MockState owner when the Python object dies.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mock_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Holder>)},
    {Py_tp_repr, reinterpret_cast<void*>(mock_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "MockTransport()\n--\n\nAn in-memory byte transport for tests.\n\n"
                    "Feed bytes to the session with `push()` (as if the device had\n"
                    "sent them), inspect everything the session sent with `sent()`,\n"
                    "and simulate link state with `set_connected()` /\n`set_write_error()`.")},
    {0, nullptr},
};

// The instance size is that of Boxed<Holder> with no item size. The default flags omit
// Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type.
PyType_Spec kSpec = {
    "quillrace.grbl.MockTransport", static_cast<int>(sizeof(Boxed<Holder>)), 0,
    Py_TPFLAGS_DEFAULT, kSlots,
};

// Filled in by cached_type on first use and returned borrowed after that.
PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* mock_transport_type() { return cached_type(g_type, &kSpec); }

// Returns -1 with an error set when the type cannot be created, following the
// module-initialisation convention.
int attach_mock_transport(PyObject* grbl) {
    PyTypeObject* type = mock_transport_type();
    if (!type) return -1;
    return attach(grbl, "MockTransport", reinterpret_cast<PyObject*>(type));
}

// Returns a shared owner of the state, which keeps it alive for as long as the caller holds the
// pointer, even after the Python object is gone.
std::shared_ptr<MockState> mock_state(const char* arg_name, PyObject* o) {
    PyTypeObject* type = mock_transport_type();
    if (!type) return nullptr;
    if (!is_instance_of(o, type)) {
        not_instance(arg_name, o, "MockTransport");
        return nullptr;
    }
    return unbox<Holder>(o);
}

}  // namespace quillrace::python
