// `quillrace.init_logging`: configures the process-wide logger from Python.
#include "log/log.hpp"
#include "python/bind.hpp"
#include "python/registry.hpp"

namespace quillrace::python {
namespace {

PyObject* init_logging(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[2];
        // The two arguments may be given by position or keyword. The array slots follow the order
        // of the names listed here.
        if (!parse_args(args, kwargs, "init_logging", {"filter", "path"}, 0, a)) return nullptr;
        std::optional<std::string> filter, path;
        // Each value is copied into a C++ string before the lock is released. Nothing Python-owned
        // is then touched while it is released.
        if (!to_opt_text("filter", a[0], filter) || !to_opt_text("path", a[1], path))
            return nullptr;
        // Picks the filter spec while the lock is still held.
        std::string spec = log::choose_filter(filter);
        {
            // Opening the file and reporting filter problems may block on I/O.
            GilRelease release;
            log::configure(spec, path);
        }
        Py_RETURN_NONE;
    });
}

// Casting through `void (*)()` stores a three-argument function in the PyCFunction slot.
// `METH_KEYWORDS` makes Python call it with the kwargs dict.
PyMethodDef kInitLoggingDef = {
    "init_logging", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_logging)),
    METH_VARARGS | METH_KEYWORDS,
    "init_logging(filter=None, path=None)\n--\n\n"
    "Initialise the module's logger so that session diagnostics reach stderr or, when *path* "
    "is given, a dedicated log file opened in append mode. The filter defaults to ``warn``; "
    "pass a filter string to override it, or set the QUILLRACE_LOG environment variable, which "
    "always wins. Calling again re-targets the output and replaces the filter."};

}  // namespace

// The function has no self, and the module's name becomes its `__module__`. An empty Ref means a
// Python error is set.
Ref make_init_logging(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return {};
    return Ref::steal(PyCFunction_NewEx(&kInitLoggingDef, nullptr, name.get()));
}

}  // namespace quillrace::python
