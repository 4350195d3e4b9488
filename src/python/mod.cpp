// Module entry: `PyInit_quillrace` hands out the module definition; the single execution step
// builds the module tree (quillrace -> grbl -> types, parser) and registers the exit hook.
// Submodules are plain module objects with bare names, reached as attributes only.
#include "python/bind.hpp"
#include "python/grbl/mock.hpp"
#include "python/grbl/outcome.hpp"
#include "python/grbl/session.hpp"
#include "python/grbl/types.hpp"
#include "python/registry.hpp"

namespace quillrace::python {
namespace {

constexpr const char* kGrblDoc =
    "GRBL device drivers: sessions, transports, value types and response parsers.\n\n"
    "The central type is GrblSession: it owns the connection lifecycle (handshake, status "
    "polling, reconnect), interactive commands, and job streaming with character-counting flow "
    "control, stall detection and deadlock recovery. Dialects remain data owned by Corvanta: "
    "resolved command templates are passed into the session.\n";

constexpr const char* kTypesDoc =
    "Value types shared by the GRBL drivers: DeviceState, DeviceStatus and DeviceError. These "
    "mirror the identically-named types in Corvanta so the Python shell can convert losslessly.\n";

constexpr const char* kParserDoc =
    "Pure parsers for GRBL response data: status reports, build info, settings, WCS offsets, "
    "probe results and raw-output classification. All functions are side-effect free.\n";

// The second argument is always null under `METH_NOARGS`.
PyObject* shutdown_runtime_fn(PyObject*, PyObject*) {
    return entry([]() -> PyObject* {
        shutdown_runtime();
        Py_RETURN_NONE;
    });
}

PyMethodDef kShutdownDef = {
    "_shutdown_runtime", shutdown_runtime_fn, METH_NOARGS,
    "_shutdown_runtime()\n--\n\n"
    "Tear down the shared background runtime. Called via `atexit`, before CPython finalizes "
    "the interpreter."};

// Creates a bare module object that is not entered in `sys.modules`, so it is reached only as an
// attribute. It returns an empty Ref with the error set on any failure.
Ref new_module(const char* name, const char* doc) {
    Ref m = Ref::steal(PyModule_New(name));
    if (!m) return {};
    Ref d = Ref::steal(PyUnicode_FromString(doc));
    if (!d || PyObject_SetAttrString(m.get(), "__doc__", d.get()) < 0) return {};
    return m;
}

// `__all__` is set before the classes are attached. A failure to create any one type fails the
// whole import.
int build_types(PyObject* grbl) {
    Ref types = new_module("types", kTypesDoc);
    if (!types || set_all(types.get(), {"DeviceState", "DeviceStatus", "DeviceError"}) < 0)
        return -1;
    const std::pair<const char*, PyTypeObject* (*)()> classes[] = {
        {"DeviceStatus", device_status_type},
        {"DeviceError", device_error_type},
        {"DeviceState", device_state_type},
    };
    for (const auto& [name, get_type] : classes) {
        PyTypeObject* type = get_type();
        if (!type || attach(types.get(), name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    }
    return attach(grbl, "types", types.get());
}

// This list is both the parser module's `__all__` and the set of functions looked up. A function
// defined in a table but missing here is never exposed.
constexpr std::initializer_list<const char*> kParserNames = {
    "parse_state", "parse_version", "parse_ver", "parse_opt_info", "parse_opt_flags",
    "parse_msg", "extract_device_name", "extract_device_name_from_output", "is_grbl_output",
    "strip_gcode_comments", "split_realtime_commands", "gcode_to_p_number",
    "version_supports_single_axis_homing", "parse_grbl_settings", "parse_setting_pairs",
    "parse_wcs_line", "parse_probe_line", "parse_grbl_parser_state",
    "detect_unit_system_from_settings", "is_report_in_inches", "error_code_to_device_error",
    "alarm_code_to_device_error", "parse_firmware", "compact_program"};

// The status table is searched before the text table, so a name in both resolves to the status
// definition.
const PyMethodDef* find_parser_function(const char* name) {
    for (const ParserFunctions* table : {&kStatusParserFunctions, &kTextParserFunctions})
        for (std::size_t i = 0; i < table->count; ++i)
            if (std::string_view(table->defs[i].ml_name) == name) return &table->defs[i];
    return nullptr;
}

int build_parser(PyObject* grbl) {
    Ref parser = new_module("parser", kParserDoc);
    if (!parser) return -1;
    if (set_all(parser.get(), kParserNames) < 0) return -1;
    for (const char* name : kParserNames) {
        // Every listed name must come from some table: a missing one is a build fault, and an
        // import that quietly lacked a function would only fail later, at the caller.
        const PyMethodDef* def = find_parser_function(name);
        if (!def) {
            PyErr_Format(PyExc_SystemError, "quillrace.grbl.parser: no function '%s' is defined",
                         name);
            return -1;
        }
        // No self and no module object are bound. The const_cast only satisfies the API's
        // non-const parameter.
        Ref f = Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), nullptr, nullptr));
        if (!f || attach(parser.get(), name, f.get()) < 0) return -1;
    }
    return attach(grbl, "parser", parser.get());
}

// The `Py_mod_exec` slot returns 0 on success or -1 with a Python error set. The grbl module is
// attached to `m` only after its whole subtree is built.
int exec_module(PyObject* m) {
    return entry([&]() -> int {
        if (!PyModule_Check(m)) {
            not_instance("module", m, "PyModule");
            return -1;
        }
        Ref init_logging = make_init_logging(m);
        if (!init_logging || attach(m, "init_logging", init_logging.get()) < 0) return -1;

        Ref grbl = new_module("grbl", kGrblDoc);
        if (!grbl || set_all(grbl.get(), {"GrblSession", "MockTransport", "types"}) < 0) return -1;
        // The exception types are attached but are not in `__all__`, so a star import of grbl does
        // not bring them.
        for (const auto& [name, type] : {std::pair{"JobFailed", job_failed_type()},
                                         std::pair{"JobCancelled", job_cancelled_type()}})
            if (!type || attach(grbl.get(), name, type) < 0) return -1;
        PyTypeObject* session = session_type();
        if (!session || attach(grbl.get(), "GrblSession", reinterpret_cast<PyObject*>(session)) < 0)
            return -1;
        if (attach_mock_transport(grbl.get()) < 0) return -1;
        // Types and parser are built last, each adding itself to grbl as a submodule attribute.
        if (build_types(grbl.get()) < 0 || build_parser(grbl.get()) < 0) return -1;
        if (attach(m, "grbl", grbl.get()) < 0) return -1;

        // atexit hooks run before interpreter finalization, so the runtime is torn down while
        // Python calls still work.
        Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
        if (!atexit) return -1;
        Ref name = Ref::steal(PyModule_GetNameObject(m));
        // The module is passed as self, so the function object keeps it alive until the hook runs.
        Ref shutdown = Ref::steal(PyCFunction_NewEx(&kShutdownDef, m, name.get()));
        if (!shutdown) return -1;
        // With the "O" format a single object is passed as one argument, not unpacked.
        Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", shutdown.get()));
        return done ? 0 : -1;
    });
}

// The slot array must end with the zero entry.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// An `m_size` of 0 means the module has no per-module state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "quillrace", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quillrace::python

// Multi-phase init: this returns only the definition. `exec_module` runs when the import system
// creates the module.
extern "C" PyMODINIT_FUNC PyInit_quillrace(void) {
    return PyModuleDef_Init(&quillrace::python::kModule);
}
