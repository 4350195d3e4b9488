// The binding layer's conversions and helpers (see bind.hpp).
#include "python/bind.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace quillrace::python {

// Function-local statics: each is created once on first call, thread-safely, and every caller gets
// the same object.
std::atomic<bool>& interpreter_exiting() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& gil_sections_closed() {
    static std::atomic<bool> closed{false};
    return closed;
}

std::atomic<int>& open_gil_sections() {
    static std::atomic<int> count{0};
    return count;
}

// One counter per thread, starting at zero in each new thread.
int& gil_depth() {
    thread_local int depth = 0;
    return depth;
}

namespace {

// Python references queued for decrement by a later release_pending; any lets that call skip the
// mutex when the queue is empty.
struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> items;
    std::atomic<bool> any{false};
};

// Never destroyed: references may still be queued while the process exits.
PendingReleases& pending_releases() {
    static auto* pending = new PendingReleases;
    return *pending;
}

}  // namespace

// Touches no Python object, only the queue under its mutex; ownership of the reference passes to
// the queue.
void release_later(PyObject* o) {
    PendingReleases& p = pending_releases();
    std::lock_guard lock(p.mutex);
    p.items.push_back(o);
    p.any.store(true, std::memory_order_release);
}

void release_pending() {
    PendingReleases& p = pending_releases();
    // The acquire load pairs with the release stores; a push racing this check is left for the
    // next call rather than lost.
    if (!p.any.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(p.mutex);
        // Swapping empties the queue in one step, so references queued while the batch is released
        // wait for the next call.
        batch.swap(p.items);
        p.any.store(false, std::memory_order_release);
    }
    // Released outside the mutex: a destructor may drop further references.
    for (PyObject* o : batch) Py_DECREF(o);
}

// Created on first success and kept for the process; if creation fails, nullptr is returned with
// the Python error set and the next call tries again. Deriving from BaseException keeps it out of
// plain 'except Exception' handlers.
PyObject* panic_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "quillrace.PanicException",
            "An internal fault inside quillrace (a bug, not a device or usage error).",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_panic(const char* what) {
    // When the type cannot be created, the error from that attempt stays set instead of the panic
    // text.
    if (PyObject* t = panic_type()) PyErr_SetString(t, what);
}

// Falls back to "?" with the error cleared when the name cannot be read, so it can be used while
// building another error message.
std::string type_name(PyObject* o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

// Always returns false so callers can write 'return arg_error(...)'; the TypeError reads "argument
// 'x': message". If the text cannot become a str, that conversion's error is left set instead.
bool arg_error(const char* name, std::string_view message) {
    // PyErr_Format has no "%.*s"; build the text here (the message need not be NUL-terminated).
    std::string text = std::string("argument '") + name + "': ";
    text.append(message);
    Ref s = str(text);
    if (s) PyErr_SetObject(PyExc_TypeError, s.get());
    return false;
}

bool not_instance(const char* name, PyObject* o, const char* expected) {
    return arg_error(name, "'" + type_name(o) + "' object is not an instance of '" + expected + "'");
}

// Builds a PyArg_ParseTupleAndKeywords format of one 'O' per name with '|' before the first
// optional one: names a, b, c with required 2 give "OO|O:fname", and required 2 of 2 gives
// "OO|:fname". Omitted optional arguments come back as nullptr, and out receives borrowed
// references.
bool parse_args(PyObject* args, PyObject* kwargs, const char* fname,
                std::initializer_list<const char*> names, int required, PyObject** out) {
    std::string format;
    std::vector<char*> kwlist;
    int i = 0;
    for (const char* n : names) {
        if (i == required) format += '|';
        format += 'O';
        kwlist.push_back(const_cast<char*>(n));
        out[i++] = nullptr;
    }
    if (required >= i) format += '|';
    format += ':';
    format += fname;
    kwlist.push_back(nullptr);
    PyObject* empty = nullptr;
    // A null args is replaced by an empty tuple, since the parser needs a tuple; that tuple is
    // released after parsing.
    if (!args) {
        empty = PyTuple_New(0);
        if (!empty) return false;
        args = empty;
    }
    // The parser takes a fixed list of output addresses, so names must number at most 16; unused
    // slots stay null.
    PyObject* slots[16] = {};
    bool ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &slots[0],
                                          &slots[1], &slots[2], &slots[3], &slots[4], &slots[5],
                                          &slots[6], &slots[7], &slots[8], &slots[9], &slots[10],
                                          &slots[11], &slots[12], &slots[13], &slots[14],
                                          &slots[15]) != 0;
    Py_XDECREF(empty);
    for (int k = 0; k < i; ++k) out[k] = slots[k];
    return ok;
}

bool to_text_view(const char* name, PyObject* o, std::string_view& out) {
    if (!o || !PyUnicode_Check(o)) return not_instance(name, o ? o : Py_None, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) {
        // Lone surrogates cannot be encoded as UTF-8.
        PyErr_Clear();
        return arg_error(name, "str is not valid UTF-8");
    }
    // The view points into the str's cached UTF-8 buffer and is valid only while o stays alive.
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
}

bool to_text(const char* name, PyObject* o, std::string& out) {
    std::string_view view;
    if (!to_text_view(name, o, view)) return false;
    out.assign(view);
    return true;
}

bool to_float(const char* name, PyObject* o, double& out) {
    // bool is a subclass of int, so True reaches the PyLong branch below and becomes 1.0.
    if (PyFloat_Check(o)) {
        out = PyFloat_AsDouble(o);
        return true;
    }
    if (PyLong_Check(o)) {
        double v = PyLong_AsDouble(o);
        // -1.0 is also a real result, so only a set error means failure; an int beyond double's
        // range raises OverflowError here.
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return arg_error(name, "int too large to convert to float");
        }
        out = v;
        return true;
    }
    // Any other type with __float__ is converted by it; a failure's exception text becomes the
    // argument error's message, or "could not convert to float" when that text cannot be read.
    if (PyType_GetSlot(Py_TYPE(o), Py_nb_float)) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            Ref type, value, tb;
            PyObject *t, *v2, *b;
            PyErr_Fetch(&t, &v2, &b);
            type = Ref::steal(t); value = Ref::steal(v2); tb = Ref::steal(b);
            Ref text = value ? Ref::steal(PyObject_Str(value.get())) : Ref();
            const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
            if (!s) PyErr_Clear();
            return arg_error(name, s ? s : "could not convert to float");
        }
        out = v;
        return true;
    }
    return arg_error(name, "must be real number, not " + type_name(o));
}

bool to_int(const char* name, PyObject* o, std::int64_t& out) {
    // Floats and strs are refused outright even though they could be converted; anything else must
    // be an int or define __index__.
    if (PyFloat_Check(o) || PyUnicode_Check(o) ||
        (!PyLong_Check(o) && !PyType_GetSlot(Py_TYPE(o), Py_nb_index)))
        return arg_error(name, "'" + type_name(o) + "' object cannot be interpreted as an integer");
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        return arg_error(name, "'" + type_name(o) + "' object cannot be interpreted as an integer");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // Values outside the 64-bit range set overflow instead of raising: 2**63 reports this message
    // rather than OverflowError.
    if (overflow != 0) return arg_error(name, "Python int too large to convert to a 64-bit integer");
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_i32(const char* name, PyObject* o, std::int32_t& out) {
    std::int64_t v = 0;
    if (!to_int(name, o, v)) return false;
    // 2**31 passes to_int but fails here; -2**31 is the lowest value accepted.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return arg_error(name, "integer out of range for a 32-bit signed value");
    out = static_cast<std::int32_t>(v);
    return true;
}

namespace {

// Recognises NumPy's boolean scalar by its type's __module__ being "numpy" and its name being
// "bool_" or "bool", without importing NumPy; any lookup failure is cleared and counts as not a
// NumPy bool.
bool is_numpy_bool(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    if (!m) {
        PyErr_Clear();
        return false;
    }
    if (std::string_view(m) != "numpy") return false;
    std::string n = type_name(o);
    return n == "bool_" || n == "bool";
}

}  // namespace

// Only bool and the NumPy boolean are accepted; 0 and 1 are refused as not bool.
bool to_bool(const char* name, PyObject* o, bool& out) {
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    if (is_numpy_bool(o)) {
        int v = PyObject_IsTrue(o);
        if (v < 0) return false;
        out = v != 0;
        return true;
    }
    return not_instance(name, o, "bool");
}

bool check_mapping(const char* name, PyObject* o) {
    if (PyDict_Check(o)) return true;
    return not_instance(name, o, "dict");
}

bool check_sequence(const char* name, PyObject* o) {
    // A str satisfies the sequence protocol, so it is rejected first rather than split into
    // characters.
    if (PyUnicode_Check(o)) return arg_error(name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) return not_instance(name, o, "Sequence");
    return true;
}

// Unlike to_text, lone surrogates are kept, encoded by surrogatepass as their three UTF-8 bytes;
// str_any turns such bytes back into the same str.
bool to_text_any(const char* name, PyObject* o, std::string& out) {
    if (!o || !PyUnicode_Check(o)) return not_instance(name, o ? o : Py_None, "str");
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (!encoded) return false;
    char* s = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &s, &n) < 0) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

bool to_text_list(const char* name, PyObject* o, std::vector<std::string>& out) {
    return to_list(name, o, out, to_text_any);
}

bool to_bytes(const char* name, PyObject* o, std::vector<std::uint8_t>& out) {
    out.clear();
    // bytes and bytearray are copied whole through the buffer protocol; any other object is read
    // as a sequence of ints, each in 0..255, so [1, 256] fails on its second item.
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        // Both expose the buffer protocol, which the limited API offers from 3.11 on.
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return false;
        const auto* p = static_cast<const std::uint8_t*>(view.buf);
        out.assign(p, p + view.len);
        PyBuffer_Release(&view);
        return true;
    }
    return to_list(name, o, out, [](const char* n, PyObject* item, std::uint8_t& byte) {
        std::int64_t v = 0;
        if (!to_int(n, item, v)) return false;
        if (v < 0 || v > 255) return arg_error(n, "byte must be in range(0, 256)");
        byte = static_cast<std::uint8_t>(v);
        return true;
    });
}

bool to_opt_text(const char* name, PyObject* o, std::optional<std::string>& out) {
    // out is reset first, so it is empty both for None and after a failed conversion.
    out.reset();
    if (is_none(o)) return true;
    std::string s;
    if (!to_text(name, o, s)) return false;
    out = std::move(s);
    return true;
}

bool to_opt_float(const char* name, PyObject* o, std::optional<double>& out) {
    out.reset();
    if (is_none(o)) return true;
    double v = 0;
    if (!to_float(name, o, v)) return false;
    out = v;
    return true;
}

bool to_opt_int(const char* name, PyObject* o, std::optional<std::int64_t>& out) {
    out.reset();
    if (is_none(o)) return true;
    std::int64_t v = 0;
    if (!to_int(name, o, v)) return false;
    out = v;
    return true;
}

Ref str(std::string_view s) {
    // Undecodable bytes become U+FFFD instead of raising, so malformed UTF-8 does not make the
    // conversion fail.
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

Ref str_list(const std::vector<std::string>& items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref s = str(items[i]);
        if (!s) return {};
        // PyList_SetItem takes over the reference, so release hands it on; on an earlier failure
        // the partly filled list is dropped with its items.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

Ref str_any(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (o) return Ref::steal(o);
    // Bytes that even surrogatepass cannot decode fall back to the replacing decode of str.
    PyErr_Clear();
    return str(s);
}

Ref str_any_list(const std::vector<std::string>& items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref s = str_any(items[i]);
        if (!s) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

Ref tuple_of(std::initializer_list<Ref> items) {
    // A null item means its creation already failed, so the tuple is not built and null is
    // returned.
    for (const Ref& item : items)
        if (!item) return {};
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return {};
    Py_ssize_t i = 0;
    for (const Ref& item : items) PyTuple_SetItem(tuple.get(), i++, Ref(item).release());
    return tuple;
}

Ref opt_float(const std::optional<double>& v) {
    return v ? Ref::steal(PyFloat_FromDouble(*v)) : none();
}

Ref opt_int(const std::optional<std::int64_t>& v) {
    return v ? Ref::steal(PyLong_FromLongLong(*v)) : none();
}

Ref none() { return Ref::borrow(Py_None); }

PyTypeObject* cached_type(PyObject*& cache, PyType_Spec* spec) {
    // The type is built once from spec and cached in the caller's variable; a failed build leaves
    // cache null, so the next call tries again.
    if (!cache) cache = PyType_FromSpec(spec);
    return reinterpret_cast<PyTypeObject*>(cache);
}

// Appends name to the module's __all__, creating an empty list when the attribute is missing; any
// error other than AttributeError is passed back as -1.
int attach(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n || PyList_Append(all.get(), n.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

// Replaces __all__ with a new list of exactly names, discarding anything attach added before.
int set_all(PyObject* module, std::initializer_list<const char*> names) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return -1;
    for (const char* n : names) {
        Ref s = Ref::steal(PyUnicode_FromString(n));
        if (!s || PyList_Append(list.get(), s.get()) < 0) return -1;
    }
    return PyObject_SetAttrString(module, "__all__", list.get());
}

}  // namespace quillrace::python
