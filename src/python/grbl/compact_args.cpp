// The `compact` argument (see compact_args.hpp).
#include "python/grbl/compact_args.hpp"

#include <string>

#include "python/bind.hpp"

namespace quillrace::python {
namespace {

bool to_xyz(const char* name, PyObject* o, std::array<float, 3>& out) {
    std::vector<double> v;
    if (!to_list(name, o, v, to_float)) return false;
    if (v.size() != 3) return arg_error(name, "expected three numbers (x, y, z)");
    for (std::size_t i = 0; i < 3; ++i) out[i] = static_cast<float>(v[i]);
    return true;
}

bool value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

}  // namespace

// `enabled` is reset before anything else, so every early `true` return leaves the transform off
// unless a later branch turns it on. Only the fields named in the dict are written into `out`; all
// others keep the values the caller passed in.
bool to_compact_options(const char* name, PyObject* o, bool& enabled, grbl::CompactOptions& out) {
    enabled = false;
    if (is_none(o)) return true;
    // The bool check has to come before the mapping check. True turns on the plain transform with
    // `out` left untouched, and False leaves it off.
    if (PyBool_Check(o)) {
        enabled = o == Py_True;
        return true;
    }
    if (!check_mapping(name, o)) return false;
    enabled = true;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next walks the dict's entries in place, with `pos` as its opaque cursor. Any bad key
    // or value stops the walk and returns false with the Python error already set.
    while (PyDict_Next(o, &pos, &key, &value)) {
        std::string k;
        if (!to_text(name, key, k)) return false;
        if (k == "merge") {
            if (!to_bool("merge", value, out.merge)) return false;
        } else if (k == "steps_per_mm") {
            // A None value skips this key, so `out.steps_per_mm` keeps whatever value it already
            // had.
            if (is_none(value)) continue;
            std::array<float, 3> steps{};
            if (!to_xyz("steps_per_mm", value, steps)) return false;
            // Writing `!(s > 0)` rather than `s <= 0` also rejects NaN, because every comparison
            // with NaN is false.
            for (float s : steps)
                if (!(s > 0)) return value_error("compact: steps_per_mm must be positive");
            out.steps_per_mm = steps;
        } else if (k == "offsets") {
            if (is_none(value)) continue;
            if (!check_mapping("offsets", value)) return false;
            grbl::CompactOffsets offsets;
            // The flags start out cleared, so only the work systems listed in this dict count as
            // known. G92 and TLO keep CompactOffsets' defaults when they are absent.
            offsets.known.fill(false);
            PyObject* ok = nullptr;
            PyObject* ov = nullptr;
            Py_ssize_t opos = 0;
            while (PyDict_Next(value, &opos, &ok, &ov)) {
                std::string w;
                if (!to_text("offsets", ok, w)) return false;
                // Only "G54" through "G59" match here, and each maps to an index from 0 to 5. For
                // example, "G57" gives '7' - '4' = 3.
                if (w.size() == 3 && w[0] == 'G' && w[1] == '5' && w[2] >= '4' && w[2] <= '9') {
                    const auto i = static_cast<std::size_t>(w[2] - '4');
                    if (!to_xyz("offsets", ov, offsets.work[i])) return false;
                    offsets.known[i] = true;
                } else if (w == "G92") {
                    if (!to_xyz("offsets", ov, offsets.g92)) return false;
                } else if (w == "TLO") {
                    double t = 0;
                    if (!to_float("offsets", ov, t)) return false;
                    offsets.tool_length = static_cast<float>(t);
                } else if (w == "active") {
                    std::string a;
                    if (!to_text("offsets", ov, a)) return false;
                    if (a.size() != 3 || a[0] != 'G' || a[1] != '5' || a[2] < '4' || a[2] > '9')
                        return value_error("compact: offsets['active'] must be one of G54 to G59");
                    // The active system is stored as the same 0 to 5 index, so "G59" is stored as
                    // 5.
                    offsets.active = a[2] - '4';
                } else {
                    return value_error("compact: unknown offsets key '" + w + "'");
                }
            }
            out.offsets = offsets;
        } else {
            // Unlike the dialect intake, which only warns about unknown keys, an unknown key here
            // makes the whole argument fail.
            return value_error("compact: unknown option '" + k + "'");
        }
    }
    return true;
}

}  // namespace quillrace::python
