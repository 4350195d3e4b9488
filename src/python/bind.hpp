// The binding layer: owned references, interpreter-lock guards, argument conversion with the
// module's TypeError texts, heap-type helpers, the `__all__`-keeping attach, and the panic
// exception every entry point raises for an internal fault instead of terminating the process.
//
// Conventions for every entry point:
//   static PyObject* fn(PyObject* self, PyObject* args, PyObject* kw) {
//       return entry([&]() -> PyObject* { ... });
//   }
// Converters return false with a Python error set; the caller returns nullptr (or -1) at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillrace::python {

// ---- owned references ---------------------------------------------------------------------------

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) { Py_XINCREF(o); return Ref(o); }
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept { std::swap(p_, other.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---- interpreter lock ---------------------------------------------------------------------------

// Set once the interpreter-exit hook has begun tearing the runtime down; from then on no runtime
// thread may take the interpreter lock.
std::atomic<bool>& interpreter_exiting();

// How many nested sections of this thread are known to hold the interpreter lock (entry points,
// GilGuard). Python references dropped while it is 0 are queued instead of released.
int& gil_depth();

// Queues a reference for release; any thread, no interpreter lock needed.
void release_later(PyObject* o);
// Releases every queued reference; the interpreter lock must be held.
void release_pending();

// Marks a section known to hold the interpreter lock.
class GilHeld {
public:
    GilHeld() { ++gil_depth(); }
    GilHeld(const GilHeld&) = delete;
    GilHeld& operator=(const GilHeld&) = delete;
    ~GilHeld() { --gil_depth(); }
};

// Closed by the exit hook once it has let every runtime thread out of its interpreter-lock
// sections: a runtime thread that still obtains the lock after that lets go of it at once.
std::atomic<bool>& gil_sections_closed();
// Runtime-thread sections (GilGuard) currently open; changed and read with the lock held.
std::atomic<int>& open_gil_sections();

// Takes the interpreter lock from a runtime thread, unless the interpreter is exiting; check
// `held()` before touching any Python object. Not noexcept: on CPython 3.11 a thread that takes
// the lock during finalisation is ended with a forced unwind, which must pass through here.
// That unwind aborts the process when it meets a frame that swallows it, and every coroutine
// frame does (its implicit catch-all hands the exception to the promise), so a GilGuard belongs
// only in plain handlers posted to the runtime, never inside a coroutine. The exit hook waits
// until no section is open, so the unwind can only start here, in the constructor, before this
// thread holds anything; inside a section (whose Python code may let go of the lock and ask for
// it again) it would run the section's destructors without the lock.
class GilGuard {
public:
    GilGuard() {
        if (interpreter_exiting().load(std::memory_order_acquire)) return;
        state_ = PyGILState_Ensure();
        if (gil_sections_closed().load(std::memory_order_acquire)) {
            // The exit hook is done; finalisation has not begun, or this thread would not be here.
            PyGILState_Release(state_);
            return;
        }
        held_ = true;
        keep_thread_state();
        open_gil_sections().fetch_add(1, std::memory_order_relaxed);
        ++gil_depth();
        release_pending();
    }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
    ~GilGuard() {
        if (held_) {
            --gil_depth();
            open_gil_sections().fetch_sub(1, std::memory_order_relaxed);
            PyGILState_Release(state_);
        }
    }
    bool held() const { return held_; }

private:
    // The thread's state stays registered between sections: one more, never released, hold on
    // it keeps the last release from deleting it, so the next section does not build a new one
    // (with its frame stack mapped and unmapped) on every event batch.
    static void keep_thread_state() {
        thread_local bool kept = false;
        if (kept) return;
        kept = true;
        (void)PyGILState_Ensure();
    }

    PyGILState_STATE state_{};
    bool held_ = false;
};

// Releases the interpreter lock for a blocking section on a Python thread.
class GilRelease {
public:
    GilRelease() : depth_(std::exchange(gil_depth(), 0)), save_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() {
        PyEval_RestoreThread(save_);
        gil_depth() = depth_;
    }

private:
    int depth_;
    PyThreadState* save_;
};

// An owned reference that may be dropped on any thread: dropped where the interpreter lock is
// known to be held it is released at once, elsewhere it is queued for the next holder of the
// lock. Creating one, `get()` and `new_ref()` need the lock.
class AnyThreadRef {
public:
    AnyThreadRef() = default;
    explicit AnyThreadRef(Ref r) : p_(r.release()) {}
    AnyThreadRef(AnyThreadRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
        if (this != &other) {
            drop();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    AnyThreadRef(const AnyThreadRef&) = delete;
    AnyThreadRef& operator=(const AnyThreadRef&) = delete;
    ~AnyThreadRef() { drop(); }

    PyObject* get() const { return p_; }
    Ref new_ref() const { return Ref::borrow(p_); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { drop(); }

private:
    void drop() noexcept {
        PyObject* o = std::exchange(p_, nullptr);
        if (!o) return;
        if (gil_depth() > 0) Py_DECREF(o);
        else release_later(o);
    }
    PyObject* p_ = nullptr;
};

// ---- panic exception and entry points -------------------------------------------------------------

// The module's panic exception type (a BaseException subclass); created on first use.
PyObject* panic_type();
void raise_panic(const char* what);

// Runs the body of a Python entry point, turning a C++ exception into the panic exception.
template <class F>
auto entry(F&& body) -> decltype(body()) {
    using R = decltype(body());
    GilHeld held;
    try {
        release_pending();
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal fault");
    }
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return R(-1);
}

// ---- argument conversion ------------------------------------------------------------------------

// Python's name of an object's type ("int", "NoneType").
std::string type_name(PyObject* o);

// Raises TypeError "argument '{name}': {message}" and returns false.
bool arg_error(const char* name, std::string_view message);

// Unpacks positional and keyword arguments into `out` (one slot per name, nullptr when absent)
// with CPython's own wording for missing, surplus and unknown arguments. `required` leading
// parameters must be given. `fname` is the callable's name as shown in those messages.
bool parse_args(PyObject* args, PyObject* kwargs, const char* fname,
                std::initializer_list<const char*> names, int required, PyObject** out);

bool to_text(const char* name, PyObject* o, std::string& out);
// The same as a view of the str's own UTF-8 text, valid while the str lives.
bool to_text_view(const char* name, PyObject* o, std::string_view& out);
bool to_float(const char* name, PyObject* o, double& out);
bool to_int(const char* name, PyObject* o, std::int64_t& out);
bool to_i32(const char* name, PyObject* o, std::int32_t& out);
bool to_bool(const char* name, PyObject* o, bool& out);  // True/False or a NumPy bool scalar
bool check_mapping(const char* name, PyObject* o);     // dict or subclass
bool check_sequence(const char* name, PyObject* o);    // any sequence but str

// Converts a sequence (never a str) item by item with `convert(name, item, T&)` into `out`,
// replacing its contents; the first failing item stops the conversion.
template <class T, class Convert>
bool to_list(const char* name, PyObject* o, std::vector<T>& out, Convert&& convert) {
    if (!check_sequence(name, o)) return false;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item || !convert(name, item.get(), out.emplace_back())) return false;
    }
    return true;
}
// bytes or bytearray as is, else a sequence (not str) of integers 0 to 255.
bool to_bytes(const char* name, PyObject* o, std::vector<std::uint8_t>& out);

// Any str, lone surrogates included: those are kept in their three-byte form, which str_any
// turns back into the same str. For functions that must accept every str (the text parsers).
bool to_text_any(const char* name, PyObject* o, std::string& out);
// A sequence of str (but not a str itself), each converted as by to_text_any.
bool to_text_list(const char* name, PyObject* o, std::vector<std::string>& out);

// Optional variants: None (or an absent argument, nullptr) leaves `out` empty.
bool to_opt_text(const char* name, PyObject* o, std::optional<std::string>& out);
bool to_opt_float(const char* name, PyObject* o, std::optional<double>& out);
bool to_opt_int(const char* name, PyObject* o, std::optional<std::int64_t>& out);

inline bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

// "'{type}' object is not an instance of '{expected}'" as a TypeError for argument `name`.
bool not_instance(const char* name, PyObject* o, const char* expected);

// ---- values to Python ----------------------------------------------------------------------------

Ref str(std::string_view s);           // decoded as UTF-8, invalid bytes replaced
Ref str_list(const std::vector<std::string>& items);
// Text from to_text_any (or any UTF-8): lone surrogates come back as they went in; anything
// that still does not decode is replaced.
Ref str_any(std::string_view s);
Ref str_any_list(const std::vector<std::string>& items);
// A tuple of the given items; empty (with the error kept) when any item is empty.
Ref tuple_of(std::initializer_list<Ref> items);
Ref opt_float(const std::optional<double>& v);
Ref opt_int(const std::optional<std::int64_t>& v);
Ref none();

// ---- heap types -----------------------------------------------------------------------------------

// A Python object holding a C++ value: tp_new constructs it in place, tp_dealloc destroys it.
template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
};

template <class T>
T& unbox(PyObject* o) { return reinterpret_cast<Boxed<T>*>(o)->value; }

template <class T, class... A>
PyObject* box_new(PyTypeObject* type, A&&... a) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (!o) return nullptr;
    try {
        new (&reinterpret_cast<Boxed<T>*>(o)->value) T(std::forward<A>(a)...);
    } catch (...) {
        // The value was never constructed: free the raw object without running the destructor.
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(o);
        Py_DECREF(reinterpret_cast<PyObject*>(type));
        throw;
    }
    return o;
}

template <class T>
void box_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    reinterpret_cast<Boxed<T>*>(o)->value.~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(o);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Creates a heap type from `spec` once per process and caches it (borrowed result, or nullptr
// with an error set).
PyTypeObject* cached_type(PyObject*& cache, PyType_Spec* spec);

inline bool is_instance_of(PyObject* o, PyTypeObject* type) {
    return PyObject_TypeCheck(o, type) != 0;
}

// ---- modules ----------------------------------------------------------------------------------------

// Appends `name` to the module's `__all__` (creating the list if missing), then sets the
// attribute. Does not steal `value`.
int attach(PyObject* module, const char* name, PyObject* value);
// Replaces the module's `__all__` with `names`.
int set_all(PyObject* module, std::initializer_list<const char*> names);

}  // namespace quillrace::python
