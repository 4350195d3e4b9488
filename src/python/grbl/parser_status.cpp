// quillrace.grbl.parser functions for status reports and the error and alarm tables.
#include "grbl/parser/errors.hpp"
#include "grbl/parser/status.hpp"
#include "python/bind.hpp"
#include "python/grbl/types.hpp"
#include "python/registry.hpp"

namespace quillrace::python {
namespace {

namespace parser = grbl::parser;

// Python entry for parse_state. Only state_str is required; default and report_in_inches may be
// left out, and the parsed state is built on top of the base DeviceState.
PyObject* parse_state(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args(args, kwargs, "parse_state", {"state_str", "default", "report_in_inches"},
                        1, a))
            return nullptr;
        std::string text;
        if (!to_text("state_str", a[0], text)) return nullptr;
        grbl::DeviceState base;
        // A None default keeps base as a default-constructed DeviceState. Any other value must
        // convert, and a failed conversion returns null with the Python error left set.
        if (!is_none(a[1]) && !from_python(a[1], base, "default")) return nullptr;
        bool inches = false;
        // When the argument is left out, a[2] is null and inches stays false, so no inch-to-mm
        // conversion is asked for.
        if (a[2] && !to_bool("report_in_inches", a[2], inches)) return nullptr;
        // release hands the caller the reference that the result Ref owned.
        return to_python(parser::parse_state(text, base, inches)).release();
    });
}

// Takes the error code as text and returns whatever the engine's error table yields for it,
// converted to Python.
PyObject* error_code_to_device_error(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kwargs, "error_code_to_device_error", {"error_code"}, 1, a))
            return nullptr;
        std::string code;
        if (!to_text("error_code", a[0], code)) return nullptr;
        return to_python(parser::error_code_to_device_error(code)).release();
    });
}

// Same as the error lookup, but against the alarm table.
PyObject* alarm_code_to_device_error(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kwargs, "alarm_code_to_device_error", {"alarm_code"}, 1, a))
            return nullptr;
        std::string code;
        if (!to_text("alarm_code", a[0], code)) return nullptr;
        return to_python(parser::alarm_code_to_device_error(code)).release();
    });
}

// Casts a keyword-taking function through the generic void(*)() type into the PyCFunction slot
// type. METH_KEYWORDS in each entry makes CPython call it with the kwargs argument it really
// takes.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Ends with an all-null entry, as a CPython method table requires.
const PyMethodDef kDefs[] = {
    {"parse_state", as_cfunction(parse_state), METH_VARARGS | METH_KEYWORDS,
     "parse_state(state_str, default=None, report_in_inches=False)\n--\n\n"
     "Parse a GRBL status string like `<Idle|MPos:10,20,30>` into a\n"
     "DeviceState, using *default* as the base.  When\n"
     "*report_in_inches* is true, positions are converted back to mm."},
    {"error_code_to_device_error", as_cfunction(error_code_to_device_error),
     METH_VARARGS | METH_KEYWORDS,
     "error_code_to_device_error(error_code)\n--\n\n"
     "Look up an error code in the GRBL error table."},
    {"alarm_code_to_device_error", as_cfunction(alarm_code_to_device_error),
     METH_VARARGS | METH_KEYWORDS,
     "alarm_code_to_device_error(alarm_code)\n--\n\n"
     "Look up an alarm code in the GRBL alarm table."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The count leaves out the terminating entry, so four entries give 3 functions.
const ParserFunctions kStatusParserFunctions{kDefs, std::size(kDefs) - 1};

}  // namespace quillrace::python
