// quillrace.grbl.types: DeviceStatus (sixteen shared, non-constructible members), DeviceError
// (immutable record) and DeviceState (mutable snapshot whose lists are copied in and out).
#include "python/grbl/types.hpp"

#include <array>
#include <string>

namespace quillrace::python {
namespace {

using grbl::DeviceError;
using grbl::DeviceState;
using grbl::DeviceStatus;
using grbl::Position;

template <class F>
void* slot_fn(F* f) {
    // PyType_Slot stores a void*, so each handler's function pointer is cast to one here.
    return reinterpret_cast<void*>(f);
}

// Returning NotImplemented lets Python try the reflected comparison, and raise TypeError for
// ordering if nothing else handles it.
PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

// Ref::borrow takes a new reference to the singleton, and release hands that reference to the
// caller.
PyObject* py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False).release(); }

// Python calls a setter with a null value on del. Returning -1 lets setters write `return
// refuse_delete(...)`.
int refuse_delete(const char* name) {
    PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
    return -1;
}

// ---- DeviceStatus -------------------------------------------------------------------------------

using StatusBox = Boxed<DeviceStatus>;

// The shared members, created with the type and kept for the life of the process.
std::array<PyObject*, grbl::kDeviceStatusCount> g_status_members{};

PyObject* status_repr(PyObject* self) {
    return entry([&]() -> PyObject* {
        // The repr is "DeviceStatus." followed by grbl::upper_name of the value, which is the same
        // name the member is stored under as a class attribute.
        return str("DeviceStatus." + std::string(grbl::upper_name(unbox<DeviceStatus>(self))))
            .release();
    });
}

PyObject* status_int(PyObject* self) {
    return entry([&]() -> PyObject* {
        // int(status) gives the enum's underlying value, the same index the shared member is
        // stored under.
        return PyLong_FromLong(static_cast<long>(unbox<DeviceStatus>(self)));
    });
}

PyObject* status_name(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        return str(grbl::upper_name(unbox<DeviceStatus>(self))).release();
    });
}

// Equal to the same member and to an int of the member's value; no ordering.
PyObject* status_richcompare(PyObject* self, PyObject* other, int op) {
    return entry([&]() -> PyObject* {
        // Ordering operators return NotImplemented, so <, <=, > and >= on statuses raise
        // TypeError.
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        long value = static_cast<long>(unbox<DeviceStatus>(self));
        if (is_instance_of(other, device_status_type())) {
            bool eq = value == static_cast<long>(unbox<DeviceStatus>(other));
            return py_bool(op == Py_EQ ? eq : !eq);
        }
        if (PyLong_Check(other)) {
            // Wrapping the value in a Python int lets Python's own integer comparison handle any
            // int, including values outside the range of long.
            Ref mine = Ref::steal(PyLong_FromLong(value));
            if (!mine) return nullptr;
            return PyObject_RichCompare(mine.get(), other, op);
        }
        return not_implemented();
    });
}

PyGetSetDef kStatusGetSet[] = {
    {"name", status_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStatusSlots[] = {
    {Py_tp_doc, const_cast<char*>("Machine state as reported in Grbl status reports.")},
    {Py_tp_dealloc, slot_fn(box_dealloc<DeviceStatus>)},
    {Py_tp_repr, slot_fn(status_repr)},
    {Py_tp_richcompare, slot_fn(status_richcompare)},
    {Py_tp_hash, slot_fn(PyObject_HashNotImplemented)},
    {Py_nb_int, slot_fn(status_int)},
    {Py_tp_getset, kStatusGetSet},
    {0, nullptr},
};

// Mutable type: the members are set as class attributes after the type exists.
PyType_Spec kStatusSpec = {
    "quillrace.grbl.types.DeviceStatus", sizeof(StatusBox), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kStatusSlots};

// ---- DeviceError --------------------------------------------------------------------------------

PyObject* error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        // code, title and description are all required; code must fit in 32 bits.
        if (!parse_args(args, kwargs, "DeviceError", {"code", "title", "description"}, 3, a))
            return nullptr;
        DeviceError e;
        if (!to_i32("code", a[0], e.code) || !to_text("title", a[1], e.title) ||
            !to_text("description", a[2], e.description))
            return nullptr;
        // e is moved into the new box, so the returned object holds the parsed record.
        return box_new<DeviceError>(type, std::move(e));
    });
}

PyObject* error_code(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromLong(unbox<DeviceError>(self).code); });
}

PyObject* error_title(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return str(unbox<DeviceError>(self).title).release(); });
}

PyObject* error_description(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        return str(unbox<DeviceError>(self).description).release();
    });
}

PyObject* error_repr(PyObject* self) {
    return entry([&]() -> PyObject* {
        return str(grbl::to_string(unbox<DeviceError>(self))).release();
    });
}

PyObject* error_richcompare(PyObject* self, PyObject* other, int op) {
    return entry([&]() -> PyObject* {
        // Comparison against any other type, or any ordering operator, returns NotImplemented.
        if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, device_error_type()))
            return not_implemented();
        // Equality is the C++ DeviceError operator==, applied to the two boxed values.
        bool eq = unbox<DeviceError>(self) == unbox<DeviceError>(other);
        return py_bool(op == Py_EQ ? eq : !eq);
    });
}

// Every property is getter-only, which together with the immutable type makes the record read-only
// from Python.
PyGetSetDef kErrorGetSet[] = {
    {"code", error_code, nullptr, nullptr, nullptr},
    {"title", error_title, nullptr, nullptr, nullptr},
    {"description", error_description, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kErrorSlots[] = {
    {Py_tp_doc, const_cast<char*>("DeviceError(code, title, description)\n--\n\n"
                                  "An error or alarm with code, title and description.")},
    {Py_tp_new, slot_fn(error_new)},
    {Py_tp_dealloc, slot_fn(box_dealloc<DeviceError>)},
    {Py_tp_repr, slot_fn(error_repr)},
    {Py_tp_richcompare, slot_fn(error_richcompare)},
    {Py_tp_hash, slot_fn(PyObject_HashNotImplemented)},
    {Py_tp_getset, kErrorGetSet},
    {0, nullptr},
};

PyType_Spec kErrorSpec = {
    "quillrace.grbl.types.DeviceError", sizeof(Boxed<DeviceError>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kErrorSlots};

// ---- DeviceState --------------------------------------------------------------------------------

PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        // No constructor arguments are accepted, so each new DeviceState starts from the default
        // C++ value.
        if (!parse_args(args, kwargs, "DeviceState", {}, 0, nullptr)) return nullptr;
        // The members must exist before the first `status` getter runs.
        if (!device_status_type()) return nullptr;
        return box_new<DeviceState>(type);
    });
}

PyObject* state_get_status(PyObject* self, void*) {
    // Returns the shared member for the stored status, so `state.status is DeviceStatus.X`-style
    // identity checks work.
    return entry([&]() -> PyObject* { return to_python(unbox<DeviceState>(self).status).release(); });
}

int state_set_status(PyObject* self, PyObject* value, void*) {
    return entry([&]() -> int {
        if (!value) return refuse_delete("status");
        PyTypeObject* type = device_status_type();
        if (!type) return -1;
        // A plain int is refused even though members compare equal to ints; only a DeviceStatus
        // instance is stored.
        if (!is_instance_of(value, type)) {
            not_instance("status", value, "DeviceStatus");
            return -1;
        }
        unbox<DeviceState>(self).status = unbox<DeviceStatus>(value);
        return 0;
    });
}

PyObject* state_get_error(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        const auto& error = unbox<DeviceState>(self).error;
        // Reading the error builds a fresh DeviceError object from the stored record, or returns
        // None when none is set.
        return (error ? to_python(*error) : none()).release();
    });
}

int state_set_error(PyObject* self, PyObject* value, void*) {
    return entry([&]() -> int {
        if (!value) return refuse_delete("error");
        // Assigning None clears the error.
        if (value == Py_None) {
            unbox<DeviceState>(self).error.reset();
            return 0;
        }
        DeviceError e;
        // Anything other than None must be a DeviceError instance, or from_python refuses it under
        // the name "error".
        if (!from_python(value, e, "error")) return -1;
        unbox<DeviceState>(self).error = std::move(e);
        return 0;
    });
}

// A position property: which list, its name, and the argument name its setter reports.
struct PositionField {
    Position DeviceState::*member;
    const char* name;
    const char* arg;
};

// machine_pos and work_pos both report errors under the argument name "pos".
const PositionField kMachinePos{&DeviceState::machine_pos, "machine_pos", "pos"};
const PositionField kWorkPos{&DeviceState::work_pos, "work_pos", "pos"};
// wco reports errors under its own name, "wco".
const PositionField kWco{&DeviceState::wco, "wco", "wco"};

PyObject* state_get_position(PyObject* self, void* closure) {
    return entry([&]() -> PyObject* {
        // The closure is the PositionField registered for this property in the getset table, which
        // selects the list to read.
        const auto* field = static_cast<const PositionField*>(closure);
        const Position& p = unbox<DeviceState>(self).*(field->member);
        // The list is allocated at full length and filled slot by slot.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(p.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < p.size(); ++i) {
            Ref item = opt_float(p[i]);
            if (!item) return nullptr;
            // PyList_SetItem steals the item's reference, so the item is released from its Ref
            // here.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list.release();
    });
}

int state_set_position(PyObject* self, PyObject* value, void* closure) {
    return entry([&]() -> int {
        const auto* field = static_cast<const PositionField*>(closure);
        if (!value) return refuse_delete(field->name);
        // Built aside and stored at the end: a failing item leaves the state as it was.
        Position p;
        // Each item must be a number or None; items are read through to_opt_float under the
        // field's argument name.
        if (!to_list(field->arg, value, p, to_opt_float)) return -1;
        unbox<DeviceState>(self).*(field->member) = std::move(p);
        return 0;
    });
}

// An optional integer property and its name (also its setter's argument name).
struct IntField {
    std::optional<std::int64_t> DeviceState::*member;
    const char* name;
};

const IntField kFeedRate{&DeviceState::feed_rate, "feed_rate"};
const IntField kSpindleSpeed{&DeviceState::spindle_speed, "spindle_speed"};
const IntField kBufferAvailable{&DeviceState::buffer_available, "buffer_available"};
const IntField kBufferRxAvailable{&DeviceState::buffer_rx_available, "buffer_rx_available"};

PyObject* state_get_int(PyObject* self, void* closure) {
    return entry([&]() -> PyObject* {
        const auto* field = static_cast<const IntField*>(closure);
        // Returns an int, or None when the field is empty.
        return opt_int(unbox<DeviceState>(self).*(field->member)).release();
    });
}

int state_set_int(PyObject* self, PyObject* value, void* closure) {
    return entry([&]() -> int {
        const auto* field = static_cast<const IntField*>(closure);
        if (!value) return refuse_delete(field->name);
        std::optional<std::int64_t> v;
        // None clears the field, and anything else must convert to a 64-bit integer.
        if (!to_opt_int(field->name, value, v)) return -1;
        unbox<DeviceState>(self).*(field->member) = v;
        return 0;
    });
}

PyObject* state_repr(PyObject* self) {
    return entry([&]() -> PyObject* {
        return str(grbl::to_string(unbox<DeviceState>(self))).release();
    });
}

PyObject* state_richcompare(PyObject* self, PyObject* other, int op) {
    return entry([&]() -> PyObject* {
        if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, device_state_type()))
            return not_implemented();
        // Equality is the C++ DeviceState operator==, applied to the two boxed values.
        bool eq = unbox<DeviceState>(self) == unbox<DeviceState>(other);
        return py_bool(op == Py_EQ ? eq : !eq);
    });
}

// PyGetSetDef's closure is non-const void*, but the getters and setters only read the field
// descriptors.
void* closure(const void* field) { return const_cast<void*>(field); }

// status and error have no docstring; the three positions and the four integers share one getter
// and one setter each, with the field chosen by the closure.
PyGetSetDef kStateGetSet[] = {
    {"status", state_get_status, state_set_status, nullptr, nullptr},
    {"error", state_get_error, state_set_error, nullptr, nullptr},
    {"machine_pos", state_get_position, state_set_position,
     "Machine position in mm; entries may be `None`.", closure(&kMachinePos)},
    {"work_pos", state_get_position, state_set_position,
     "Work position in mm; entries may be `None`.", closure(&kWorkPos)},
    {"wco", state_get_position, state_set_position,
     "Work coordinate offset in mm; entries may be `None`.", closure(&kWco)},
    {"feed_rate", state_get_int, state_set_int, nullptr, closure(&kFeedRate)},
    {"spindle_speed", state_get_int, state_set_int, nullptr, closure(&kSpindleSpeed)},
    {"buffer_available", state_get_int, state_set_int, nullptr, closure(&kBufferAvailable)},
    {"buffer_rx_available", state_get_int, state_set_int, nullptr, closure(&kBufferRxAvailable)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStateSlots[] = {
    {Py_tp_doc, const_cast<char*>("DeviceState()\n--\n\n"
                                  "The complete state of a device at a moment in time.")},
    {Py_tp_new, slot_fn(state_new)},
    {Py_tp_dealloc, slot_fn(box_dealloc<DeviceState>)},
    {Py_tp_repr, slot_fn(state_repr)},
    {Py_tp_richcompare, slot_fn(state_richcompare)},
    {Py_tp_hash, slot_fn(PyObject_HashNotImplemented)},
    {Py_tp_getset, kStateGetSet},
    {0, nullptr},
};

PyType_Spec kStateSpec = {
    "quillrace.grbl.types.DeviceState", sizeof(Boxed<DeviceState>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kStateSlots};

// Each of these holds its type object once built and stays null until the first successful build.
PyObject* g_status_type = nullptr;
PyObject* g_error_type = nullptr;
PyObject* g_state_type = nullptr;

}  // namespace

PyTypeObject* device_status_type() {
    // After the first success, later calls return the published type without rebuilding it.
    if (g_status_type) return reinterpret_cast<PyTypeObject*>(g_status_type);
    // Built into a local first: the type is published only once all members exist.
    PyObject* local = nullptr;
    // cached_type fills local rather than the global, so g_status_type stays null while members
    // are being added.
    PyTypeObject* type = cached_type(local, &kStatusSpec);
    if (!type) return nullptr;
    // owner holds the type, so an early return drops it and the partly built members; the next
    // call then starts over.
    Ref owner = Ref::steal(local);
    std::array<Ref, grbl::kDeviceStatusCount> members;
    // One member is built for each enum value from 0 to kDeviceStatusCount - 1 and set on the
    // class under its upper_name.
    for (int i = 0; i < grbl::kDeviceStatusCount; ++i) {
        auto status = static_cast<DeviceStatus>(i);
        members[i] = Ref::steal(box_new<DeviceStatus>(type, status));
        if (!members[i] ||
            PyObject_SetAttrString(local, std::string(grbl::upper_name(status)).c_str(),
                                   members[i].get()) < 0)
            return nullptr;
    }
    // The references are moved into the globals and never released, which keeps the members alive
    // for the process.
    for (int i = 0; i < grbl::kDeviceStatusCount; ++i) g_status_members[i] = members[i].release();
    g_status_type = owner.release();
    return type;
}

PyTypeObject* device_error_type() { return cached_type(g_error_type, &kErrorSpec); }

PyTypeObject* device_state_type() { return cached_type(g_state_type, &kStateSpec); }

Ref to_python(DeviceStatus status) {
    if (!device_status_type()) return {};
    auto i = static_cast<std::size_t>(status);
    if (i >= g_status_members.size()) i = 0;  // an out-of-range value reads as Unknown
    // Every conversion of the same status returns the same object, with a new reference taken by
    // borrow.
    return Ref::borrow(g_status_members[i]);
}

Ref to_python(const DeviceError& error) {
    PyTypeObject* type = device_error_type();
    if (!type) return {};
    return Ref::steal(box_new<DeviceError>(type, error));
}

Ref to_python(const DeviceState& state) {
    PyTypeObject* type = device_state_type();
    // The status type is built as well, so the status getter on the returned state finds its
    // members.
    if (!type || !device_status_type()) return {};
    return Ref::steal(box_new<DeviceState>(type, state));
}

bool from_python(PyObject* o, DeviceState& out, const char* name) {
    PyTypeObject* type = device_state_type();
    if (!type) return false;
    if (!is_instance_of(o, type)) return not_instance(name, o, "DeviceState");
    // Assigns the boxed value to out; the Python object is not kept.
    out = unbox<DeviceState>(o);
    return true;
}

bool from_python(PyObject* o, DeviceError& out, const char* name) {
    PyTypeObject* type = device_error_type();
    if (!type) return false;
    if (!is_instance_of(o, type)) return not_instance(name, o, "DeviceError");
    // Assigns the boxed record to out after the type check has passed.
    out = unbox<DeviceError>(o);
    return true;
}

}  // namespace quillrace::python
