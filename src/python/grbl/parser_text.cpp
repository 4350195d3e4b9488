// quillrace.grbl.parser functions (text parsers): build info, messages, device names, raw-output
// classification, settings, offsets, probe results, parser state and command text. Each one
// converts its arguments, calls the engine's parser and builds the Python result.
#include <map>

#include "grbl/compact.hpp"
#include "grbl/parser/build_info.hpp"
#include "grbl/parser/gcode_text.hpp"
#include "grbl/parser/offsets.hpp"
#include "grbl/parser/settings.hpp"
#include "python/bind.hpp"
#include "python/grbl/compact_args.hpp"
#include "python/registry.hpp"

namespace quillrace::python {
namespace {

namespace gp = grbl::parser;

// ---- argument intake: one argument of a given kind ----------------------------------------------

bool one_text(PyObject* args, PyObject* kw, const char* fname, const char* arg, std::string& out) {
    // Accepts exactly one required argument. False means the Python error from parse_args or
    // to_text_any is already set, and callers just return null.
    PyObject* a[1];
    return parse_args(args, kw, fname, {arg}, 1, a) && to_text_any(arg, a[0], out);
}

bool one_list(PyObject* args, PyObject* kw, const char* fname, const char* arg,
              std::vector<std::string>& out) {
    // Same intake, but the argument must convert to a list of strings through to_text_list.
    PyObject* a[1];
    return parse_args(args, kw, fname, {arg}, 1, a) && to_text_list(arg, a[0], out);
}

bool one_bytes(PyObject* args, PyObject* kw, const char* fname, const char* arg, std::string& out) {
    PyObject* a[1];
    // The bytes are read into a vector first, then copied verbatim into a std::string, so the
    // engine parsers can take raw serial output as text.
    std::vector<std::uint8_t> bytes;
    if (!parse_args(args, kw, fname, {arg}, 1, a) || !to_bytes(arg, a[0], bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// ---- results -------------------------------------------------------------------------------------

PyObject* result(Ref r) { return r.release(); }
// Returns a Python bool; release passes the reference held by the Ref to the caller.
PyObject* boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False).release(); }
// Maps an absent optional to None and a present one to a str.
Ref opt_text(const std::optional<std::string>& s) { return s ? str_any(*s) : none(); }
// Builds an (x, y, z) tuple of floats from the first three elements of c.
Ref coords(const gp::Coords& c) {
    return tuple_of({Ref::steal(PyFloat_FromDouble(c[0])), Ref::steal(PyFloat_FromDouble(c[1])),
                     Ref::steal(PyFloat_FromDouble(c[2]))});
}

// ---- build info ------------------------------------------------------------------------------------

PyObject* parse_ver(PyObject*, PyObject* args, PyObject* kw) {
    // Returns None when the line does not parse, else (version, build_name), where build_name is
    // None if the engine found none.
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "parse_ver", "line", line)) return nullptr;
        auto info = gp::parse_ver(line);
        if (!info) Py_RETURN_NONE;
        return result(tuple_of({str_any(info->version), opt_text(info->build_name)}));
    });
}

// None when parse_version finds no version among the lines.
PyObject* parse_version(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "parse_version", "response_lines", lines)) return nullptr;
        return result(opt_text(gp::parse_version(lines)));
    });
}

// version_letter is optional. When it is left out, a[1] is null and letter stays empty, so the
// engine check gets the number and an empty letter.
PyObject* version_supports_single_axis_homing(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args(args, kw, "version_supports_single_axis_homing",
                        {"version_num", "version_letter"}, 1, a))
            return nullptr;
        double num = 0;
        std::string letter;
        if (!to_float("version_num", a[0], num)) return nullptr;
        // A present letter goes through to_text_any; a failed conversion returns null with the
        // error set.
        if (a[1] && !to_text_any("version_letter", a[1], letter)) return nullptr;
        return boolean(gp::version_supports_single_axis_homing(num, letter));
    });
}

// Passes the engine's optional integer through opt_int, so a line without the value gives None.
PyObject* parse_opt_info(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "parse_opt_info", "line", line)) return nullptr;
        return result(opt_int(gp::parse_opt_info(line)));
    });
}

// Returns the flag text, or None when the engine finds none.
PyObject* parse_opt_flags(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "parse_opt_flags", "line", line)) return nullptr;
        return result(opt_text(gp::parse_opt_flags(line)));
    });
}

// None when no firmware can be named from the lines, otherwise a (name, version) tuple of str.
PyObject* parse_firmware(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "parse_firmware", "build_info", lines)) return nullptr;
        auto firmware = gp::parse_firmware(lines);
        if (!firmware) Py_RETURN_NONE;
        return result(tuple_of({str_any(firmware->name), str_any(firmware->version)}));
    });
}

// A line that is not a message gives None; a message gives (key, value) as str.
PyObject* parse_msg(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "parse_msg", "line", line)) return nullptr;
        auto msg = gp::parse_msg(line);
        if (!msg) Py_RETURN_NONE;
        return result(tuple_of({str_any(msg->key), str_any(msg->value)}));
    });
}

// Always returns a str, since the engine call yields a plain string rather than an optional.
PyObject* extract_device_name(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "extract_device_name", "build_info", lines)) return nullptr;
        return result(str_any(gp::extract_device_name(lines)));
    });
}

// Takes bytes; the result is None when no device name can be drawn from the output.
PyObject* extract_device_name_from_output(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string data;
        if (!one_bytes(args, kw, "extract_device_name_from_output", "data", data)) return nullptr;
        return result(opt_text(gp::extract_device_name_from_output(data)));
    });
}

// Classifies the raw bytes, passed unchanged, and returns a Python bool.
PyObject* is_grbl_output(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string data;
        if (!one_bytes(args, kw, "is_grbl_output", "data", data)) return nullptr;
        return boolean(gp::is_grbl_output(data));
    });
}

// ---- command text ------------------------------------------------------------------------------------

PyObject* strip_gcode_comments(PyObject*, PyObject* args, PyObject* kw) {
    // Returns the line with its comments removed, as a str.
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "strip_gcode_comments", "line", line)) return nullptr;
        return result(str_any(gp::strip_gcode_comments(line)));
    });
}

// Converts the program and options with the interpreter lock held, compacts with it released, then
// builds the (text, counts) result with the lock held again.
PyObject* compact_program(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args(args, kw, "compact_program", {"gcode", "options"}, 1, a)) return nullptr;
        // text is a view into the Python string, which the call's arguments keep alive for the
        // whole call, including the unlocked section.
        std::string_view text;
        bool enabled = false;
        grbl::CompactOptions options;
        // A missing or None options argument is accepted; the docstring gives its meaning as no
        // rounding and no merging.
        if (!to_text_view("gcode", a[0], text) ||
            !to_compact_options("options", a[1], enabled, options))
            return nullptr;
        grbl::CompactStats stats;
        std::string out;
        {
            GilRelease unlocked;
            out = grbl::compact_program(text, options, &stats);
        }
        // counts is checked for null first in the condition below, before any put uses it.
        Ref counts = Ref::steal(PyDict_New());
        // Adds one count under a string key. It yields false on a failed integer allocation or
        // insert, which stops the chain of puts and returns null with the error set.
        // PyDict_SetItemString does not steal the integer, so n drops its own reference
        // afterwards.
        auto put = [&](const char* key, std::size_t v) {
            Ref n = Ref::steal(PyLong_FromSize_t(v));
            return n && PyDict_SetItemString(counts.get(), key, n.get()) == 0;
        };
        if (!counts || !put("lines", stats.lines) || !put("untouched", stats.untouched) ||
            !put("emptied", stats.emptied) || !put("merged", stats.merged) ||
            !put("rounded", stats.rounded) || !put("bytes_in", stats.bytes_in) ||
            !put("bytes_out", stats.bytes_out))
            return nullptr;
        // Pairs the compacted text with the dict of seven counts filled above.
        return result(tuple_of({str(out), std::move(counts)}));
    });
}

// Splits the lines into two groups and returns them as a (gcode, realtime) tuple of string lists.
PyObject* split_realtime_commands(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "split_realtime_commands", "lines", lines)) return nullptr;
        gp::RealtimeSplit split = gp::split_realtime_commands(lines);
        return result(tuple_of({str_any_list(split.gcode), str_any_list(split.realtime)}));
    });
}

PyObject* gcode_to_p_number(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string slot;
        if (!one_text(args, kw, "gcode_to_p_number", "wcs_slot", slot)) return nullptr;
        auto p = gp::gcode_to_p_number(slot);
        // The engine's P-number is widened to int64 for opt_int; a slot that yields no number
        // gives None.
        return result(opt_int(p ? std::optional<std::int64_t>(*p) : std::nullopt));
    });
}

// ---- settings ----------------------------------------------------------------------------------------

PyObject* parse_grbl_settings(PyObject*, PyObject* args, PyObject* kw) {
    // Builds a dict mapping each key to a float. The first failed allocation or insert returns
    // null, and the partly built dict is freed by its Ref.
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "parse_grbl_settings", "lines", lines)) return nullptr;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, value] : gp::parse_grbl_settings(lines)) {
            Ref k = str_any(key);
            Ref v = Ref::steal(PyFloat_FromDouble(value));
            // PyDict_SetItem does not steal, so k and v drop their own references at the end of
            // each pass.
            if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

PyObject* parse_setting_pairs(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "parse_setting_pairs", "lines", lines)) return nullptr;
        std::vector<gp::SettingPair> pairs = gp::parse_setting_pairs(lines);
        // The list is sized up front and filled by index, which keeps the engine's order of the
        // pairs.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            Ref pair = tuple_of({str_any(pairs[i].key), str_any(pairs[i].raw_value)});
            if (!pair) return nullptr;
            // PyList_SetItem steals the released reference and cannot fail here, because i is
            // within the new list's length.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        return list.release();
    });
}

// None when the lines give no unit system; otherwise the engine's name for it, "metric" or
// "imperial" per the docstring.
PyObject* detect_unit_system_from_settings(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "detect_unit_system_from_settings", "settings_lines", lines))
            return nullptr;
        auto units = gp::detect_unit_system_from_settings(lines);
        if (!units) Py_RETURN_NONE;
        return result(str(gp::name(*units)));
    });
}

PyObject* is_report_in_inches(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "is_report_in_inches", "settings_lines", lines)) return nullptr;
        // Returns a Python bool computed from the settings lines.
        return boolean(gp::is_report_in_inches(lines));
    });
}

// ---- offsets, probe, parser state ----------------------------------------------------------------------

PyObject* parse_wcs_line(PyObject*, PyObject* args, PyObject* kw) {
    // None for a line that does not parse as an offset line; otherwise (name, (x, y, z)).
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "parse_wcs_line", "line", line)) return nullptr;
        auto wcs = gp::parse_wcs_line(line);
        if (!wcs) Py_RETURN_NONE;
        return result(tuple_of({str_any(wcs->name), coords(wcs->offset)}));
    });
}

// None for a line that does not parse as a probe line; otherwise ((x, y, z), success), with
// success as a Python bool.
PyObject* parse_probe_line(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::string line;
        if (!one_text(args, kw, "parse_probe_line", "line", line)) return nullptr;
        auto probe = gp::parse_probe_line(line);
        if (!probe) Py_RETURN_NONE;
        return result(tuple_of({coords(probe->position), Ref::borrow(probe->success ? Py_True : Py_False)}));
    });
}

// Returns the active WCS text, or None when the lines name none.
PyObject* parse_grbl_parser_state(PyObject*, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        std::vector<std::string> lines;
        if (!one_list(args, kw, "parse_grbl_parser_state", "response_lines", lines)) return nullptr;
        return result(opt_text(gp::parse_grbl_parser_state(lines)));
    });
}

// Same cast as in the status parser: through void(*)() into PyCFunction. kFlags tells CPython to
// pass keywords, so each function is called with its real three-argument signature.
PyCFunction with_keywords(PyCFunctionWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// Each doc string starts with a signature line followed by "--" and a blank line, which CPython
// turns into the function's text signature. The table ends with the all-null entry.
const PyMethodDef kDefs[] = {
    {"parse_version", with_keywords(parse_version), kFlags,
     "parse_version(response_lines)\n--\n\n"
     "Parse `$I` response lines to extract the firmware version."},
    {"parse_ver", with_keywords(parse_ver), kFlags,
     "parse_ver(line)\n--\n\n"
     "Parse a `[VER:...]` line into `(version, build_name)`."},
    {"parse_opt_info", with_keywords(parse_opt_info), kFlags,
     "parse_opt_info(line)\n--\n\n"
     "Extract the RX buffer size from an `[OPT:...]` line."},
    {"parse_opt_flags", with_keywords(parse_opt_flags), kFlags,
     "parse_opt_flags(line)\n--\n\n"
     "Extract the compile option flags from an `[OPT:...]` line."},
    {"parse_firmware", with_keywords(parse_firmware), kFlags,
     "parse_firmware(build_info)\n--\n\n"
     "Name the firmware of a `$I` answer: `(name, version)` such as\n"
     "`(\"Grbl\", \"1.1h\")` or `(\"grblHAL\", \"1.1f.20260817\")`, or None\n"
     "without a `[VER:...]` line."},
    {"parse_msg", with_keywords(parse_msg), kFlags,
     "parse_msg(line)\n--\n\n"
     "Parse a `[MSG:key:value]` line into `(key, value)`."},
    {"extract_device_name", with_keywords(extract_device_name), kFlags,
     "extract_device_name(build_info)\n--\n\n"
     "Extract a human-readable device name from build info lines."},
    {"extract_device_name_from_output", with_keywords(extract_device_name_from_output), kFlags,
     "extract_device_name_from_output(data)\n--\n\n"
     "Extract a device name from raw serial output, falling back to\n"
     "the first informative banner line."},
    {"is_grbl_output", with_keywords(is_grbl_output), kFlags,
     "is_grbl_output(data)\n--\n\n"
     "True when raw serial output identifies a Grbl device."},
    {"strip_gcode_comments", with_keywords(strip_gcode_comments), kFlags,
     "strip_gcode_comments(line)\n--\n\n"
     "Strip G-code comments from a line."},
    {"compact_program", with_keywords(compact_program), kFlags,
     "compact_program(gcode, options=None)\n--\n\n"
     "The program in compact form, line for line, and counts of what\nchanged. `options` as "
     "run()'s `compact` (None: no rounding, no\nmerging)."},
    {"split_realtime_commands", with_keywords(split_realtime_commands), kFlags,
     "split_realtime_commands(lines)\n--\n\n"
     "Split command lines into `(gcode, realtime)` groups."},
    {"gcode_to_p_number", with_keywords(gcode_to_p_number), kFlags,
     "gcode_to_p_number(wcs_slot)\n--\n\n"
     "Convert a G-code WCS name (e.g. \"G54\") to its P-number."},
    {"version_supports_single_axis_homing", with_keywords(version_supports_single_axis_homing), kFlags,
     "version_supports_single_axis_homing(version_num, version_letter='')\n--\n\n"
     "True if a GRBL version supports single-axis homing (> 1.1 or\n"
     "1.1g and newer)."},
    {"parse_grbl_settings", with_keywords(parse_grbl_settings), kFlags,
     "parse_grbl_settings(lines)\n--\n\n"
     "Parse `$$` lines into `{key: value}` floats."},
    {"parse_setting_pairs", with_keywords(parse_setting_pairs), kFlags,
     "parse_setting_pairs(lines)\n--\n\n"
     "Parse `$$` lines into ordered `(key, raw_value)` pairs."},
    {"parse_wcs_line", with_keywords(parse_wcs_line), kFlags,
     "parse_wcs_line(line)\n--\n\n"
     "Parse a `[G5x:x,y,z]` line from `$#` output."},
    {"parse_probe_line", with_keywords(parse_probe_line), kFlags,
     "parse_probe_line(line)\n--\n\n"
     "Parse a `[PRB:x,y,z:success]` line into `(pos, success)`."},
    {"parse_grbl_parser_state", with_keywords(parse_grbl_parser_state), kFlags,
     "parse_grbl_parser_state(response_lines)\n--\n\n"
     "Parse `$G` response lines to find the active WCS (G54-G59)."},
    {"detect_unit_system_from_settings", with_keywords(detect_unit_system_from_settings), kFlags,
     "detect_unit_system_from_settings(settings_lines)\n--\n\n"
     "Infer the unit system (\"metric\"/\"imperial\") from `$$` lines."},
    {"is_report_in_inches", with_keywords(is_report_in_inches), kFlags,
     "is_report_in_inches(settings_lines)\n--\n\n"
     "True when the `$13` (Report in inches) flag is set."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The count excludes the terminating entry, so 22 entries give 21 functions.
const ParserFunctions kTextParserFunctions{kDefs, std::size(kDefs) - 1};

}  // namespace quillrace::python
