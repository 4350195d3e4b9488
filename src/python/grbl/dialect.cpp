// The dialect intake used by the session constructor and `update_dialect`.
#include "python/grbl/dialect.hpp"

#include <map>

#include "grbl/session/sendable.hpp"
#include "python/grbl/unknown_keys.hpp"

namespace quillrace::python {

namespace {

constexpr const char* kArg = "dialect";

bool safety_list_from_python(PyObject* value, std::vector<std::string>& out) {
    return to_list(kArg, value, out, to_text);
}

}  // namespace

bool dialect_from_python(PyObject* mapping_or_none, grbl::Dialect& out) {
    if (is_none(mapping_or_none)) {
        out = grbl::Dialect{};
        return true;
    }
    if (!check_mapping(kArg, mapping_or_none)) return false;

    // A snapshot of the items: converting a value may run Python code that changes the dict.
    Ref items = Ref::steal(PyDict_Items(mapping_or_none));
    if (!items) return false;
    std::map<std::string, std::string, std::less<>> templates;
    std::optional<std::vector<std::string>> safety_off;
    Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (!key || !value) return false;
        std::string name;
        if (!to_text(kArg, key, name)) return false;
        if (name == "safety_off_commands") {
            std::vector<std::string> list;
            if (!safety_list_from_python(value, list)) return false;
            safety_off = std::move(list);
        } else if (PyUnicode_Check(value)) {
            std::string text;
            if (!to_text(kArg, value, text)) return false;
            templates[std::move(name)] = std::move(text);
        }
    }

    grbl::Dialect dialect = grbl::Dialect::from_templates(templates);
    if (safety_off) dialect.safety_off_commands = std::move(*safety_off);
    // Each entry must stay one line on the wire, or the controller's answers stop matching, and
    // must not hold a byte the controller would act on at once as a realtime command.
    if (auto error = grbl::dialect_refusal(dialect)) {
        if (Ref text = str(*error)) PyErr_SetObject(PyExc_ValueError, text.get());
        return false;
    }
    // Unknown keys are ignored, but a misspelt template would silently keep its default.
    warn_unknown_keys(mapping_or_none, "dialect", grbl::kDialectKeys);
    out = std::move(dialect);
    return true;
}

}  // namespace quillrace::python
