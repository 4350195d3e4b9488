// GrblSession's machine-operation methods (homing, moves, jogs, power, tools, settings, offsets,
// probing, parser state, unit detection) and the synchronous dialect swap. Each asynchronous
// method converts its arguments on the Python thread and hands the engine operation to the
// future bridge; results are converted back with the interpreter lock held.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grbl/session/machine_ops.hpp"
#include "python/grbl/dialect.hpp"
#include "python/grbl/session.hpp"
#include "python/pyfuture.hpp"

namespace quillrace::python {
namespace {

using grbl::SessionShared;
using Core = std::shared_ptr<SessionShared>;

// Returns the session's shared_ptr by value, so each coroutine below holds its own owning
// reference to the engine state for as long as the operation runs.
Core core_of(PyObject* self) { return session_of(self).core; }

// A sequence of str (a str itself is refused: it is not a list of axis names).
bool to_axis_names(const char* name, PyObject* o, std::vector<std::string>& out) {
    // Each item goes through to_text under the argument name, and the first item that fails makes
    // the whole conversion return false.
    return to_list(name, o, out, to_text);
}

// A sequence whose items are 2-tuples (axis name, distance).
bool to_jog_deltas(const char* name, PyObject* o, std::vector<grbl::JogDelta>& out) {
    // The per-item converter fills one JogDelta; a false return from it aborts the list
    // conversion.
    return to_list(name, o, out, [](const char* n, PyObject* item, grbl::JogDelta& delta) {
        if (!PyTuple_Check(item)) return not_instance(n, item, "tuple");
        const Py_ssize_t size = PyTuple_Size(item);
        // For example, ("X", 1.0, 2.0) is refused with "expected tuple of length 2, but got tuple
        // of length 3".
        if (size != 2)
            return arg_error(n, "expected tuple of length 2, but got tuple of length " +
                                    std::to_string(size));
        // PyTuple_GetItem returns borrowed references, so nothing is released here; the && stops
        // at a bad axis name before the distance is read.
        return to_text(n, PyTuple_GetItem(item, 0), delta.first) &&
               to_float(n, PyTuple_GetItem(item, 1), delta.second);
    });
}

// Py_BuildValue returns a new reference, which is stolen; on failure the Ref is empty, and callers
// treat that as an error.
Ref float_triple(const std::array<double, 3>& v) {
    return Ref::steal(Py_BuildValue("(ddd)", v[0], v[1], v[2]));
}

// ---- changing operations --------------------------------------------------------------------

PyObject* home(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[2];
        // Neither argument is required, so an omitted active_wcs leaves a[1] null, which is
        // checked below.
        if (!parse_args(args, kw, "home", {"axes", "active_wcs"}, 0, a)) return nullptr;
        std::optional<std::vector<std::string>> axes;
        // emplace() creates the vector inside the optional before filling it, so an engaged
        // optional means a named-axes list and an empty one means every axis.
        if (!is_none(a[0]) && !to_axis_names("axes", a[0], axes.emplace())) return nullptr;
        // Used only when the caller omits active_wcs.
        std::string active_wcs = "G54";
        if (a[1] && !to_text("active_wcs", a[1], active_wcs)) return nullptr;
        // The coroutine lambda is captureless and takes its arguments by value, so they live in
        // the coroutine frame and do not depend on the Python arguments or this stack frame after
        // the call returns.
        return spawn_future([](Core core, std::optional<std::vector<std::string>> axes,
                               std::string wcs) -> asio::awaitable<SessionResult<void>> {
            // asio::awaitable starts lazily, so the engine operation runs only once spawn_future
            // schedules it, not during this Python call.
            co_return co_await grbl::home(*core, std::move(axes), std::move(wcs));
        }(core_of(self), std::move(axes), std::move(active_wcs)));
    });
}

PyObject* move_to(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        // All three arguments are required, so a call that omits any of them fails in parse_args
        // before anything is converted.
        if (!parse_args(args, kw, "move_to", {"speed", "x", "y"}, 3, a)) return nullptr;
        double speed = 0, x = 0, y = 0;
        // Conversions short-circuit: the first argument that fails to convert stops the call, and
        // the later ones are not examined.
        if (!to_float("speed", a[0], speed) || !to_float("x", a[1], x) || !to_float("y", a[2], y))
            return nullptr;
        return spawn_future(
            [](Core core, double speed, double x, double y) -> asio::awaitable<SessionResult<void>> {
                co_return co_await grbl::move_to(*core, speed, x, y);
            }(core_of(self), speed, x, y));
    });
}

PyObject* jog(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args(args, kw, "jog", {"speed", "deltas"}, 2, a)) return nullptr;
        double speed = 0;
        std::vector<grbl::JogDelta> deltas;
        if (!to_float("speed", a[0], speed) || !to_jog_deltas("deltas", a[1], deltas))
            return nullptr;
        // deltas is moved into the coroutine frame, so the parsed vector is not copied a second
        // time.
        return spawn_future([](Core core, double speed, std::vector<grbl::JogDelta> deltas)
                                -> asio::awaitable<SessionResult<void>> {
            co_return co_await grbl::jog(*core, speed, std::move(deltas));
        }(core_of(self), speed, std::move(deltas)));
    });
}

PyObject* select_tool(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "select_tool", {"tool_number"}, 1, a)) return nullptr;
        // The tool number is read as a 64-bit integer and passed on without any range check here.
        std::int64_t tool = 0;
        if (!to_int("tool_number", a[0], tool)) return nullptr;
        return spawn_future(
            [](Core core, std::int64_t tool) -> asio::awaitable<SessionResult<void>> {
                co_return co_await grbl::select_tool(*core, tool);
            }(core_of(self), tool));
    });
}

// Both power methods share argument parsing, and Focus selects the engine call at compile time.
template <bool Focus>
PyObject* power_method(PyObject* self, PyObject* args, PyObject* kw, const char* name) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        // power is optional, so set_power() with no argument is accepted and passes an empty
        // optional on to the engine.
        if (!parse_args(args, kw, name, {"power"}, 0, a)) return nullptr;
        std::optional<double> power;
        if (!to_opt_float("power", a[0], power)) return nullptr;
        return spawn_future(
            [](Core core, std::optional<double> power) -> asio::awaitable<SessionResult<void>> {
                // if constexpr discards the unused branch, so each instantiation awaits exactly
                // one engine call.
                if constexpr (Focus) co_return co_await grbl::set_focus_power(*core, power);
                else co_return co_await grbl::set_power(*core, power);
            }(core_of(self), power));
    });
}

PyObject* set_power(PyObject* self, PyObject* args, PyObject* kw) {
    // Instantiates power_method with Focus false, so the engine's set_power receives the parsed
    // power.
    return power_method<false>(self, args, kw, "set_power");
}

PyObject* set_focus_power(PyObject* self, PyObject* args, PyObject* kw) {
    // Instantiates power_method with Focus true, so the engine's set_focus_power receives the
    // parsed power.
    return power_method<true>(self, args, kw, "set_focus_power");
}

PyObject* write_setting(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args(args, kw, "write_setting", {"key", "value"}, 2, a)) return nullptr;
        std::string key, value;
        // Key and value are both taken as text, with no numeric check on this side.
        if (!to_text("key", a[0], key) || !to_text("value", a[1], value)) return nullptr;
        return spawn_future([](Core core, std::string key,
                               std::string value) -> asio::awaitable<SessionResult<void>> {
            co_return co_await grbl::write_setting(*core, std::move(key), std::move(value));
        }(core_of(self), std::move(key), std::move(value)));
    });
}

PyObject* set_wcs_offset(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[4];
        // All four arguments are required, but z may be passed as None, which becomes an empty
        // optional.
        if (!parse_args(args, kw, "set_wcs_offset", {"wcs_slot", "x", "y", "z"}, 4, a))
            return nullptr;
        std::string slot;
        double x = 0, y = 0;
        std::optional<double> z;
        if (!to_text("wcs_slot", a[0], slot) || !to_float("x", a[1], x) ||
            !to_float("y", a[2], y) || !to_opt_float("z", a[3], z))
            return nullptr;
        return spawn_future([](Core core, std::string slot, double x, double y,
                               std::optional<double> z) -> asio::awaitable<SessionResult<void>> {
            co_return co_await grbl::set_wcs_offset(*core, std::move(slot), x, y, z);
        }(core_of(self), std::move(slot), x, y, z));
    });
}

// ---- reading operations ---------------------------------------------------------------------

PyObject* read_settings(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        // An empty keyword list and a required count of zero mean any argument at all is refused.
        if (!parse_args(args, kw, "read_settings", {}, 0, nullptr)) return nullptr;
        using Pairs = std::vector<grbl::parser::SettingPair>;
        // The second lambda converts the engine result into a Python object; per the file header,
        // it runs with the interpreter lock held.
        return spawn_future<Pairs>(
            [](Core core) -> asio::awaitable<SessionResult<Pairs>> {
                co_return co_await grbl::read_settings(*core);
            }(core_of(self)),
            [](Pairs& pairs) -> Ref {
                // Starts empty and appends, so the list order follows the order of the returned
                // pairs.
                Ref list = Ref::steal(PyList_New(0));
                if (!list) return list;
                for (const auto& p : pairs) {
                    Ref key = str(p.key);
                    Ref value = str(p.raw_value);
                    // If either string conversion fails, an empty Ref is returned; the partly
                    // built list is released when its Ref goes out of scope.
                    if (!key || !value) return Ref();
                    // PyTuple_Pack takes its own references, so key and value still release theirs
                    // at the end of the iteration.
                    Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), value.get()));
                    // PyList_Append does not steal, so the pair's Ref drops its reference once the
                    // list holds one.
                    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return Ref();
                }
                return list;
            });
    });
}

PyObject* read_wcs_offsets(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, "read_wcs_offsets", {}, 0, nullptr)) return nullptr;
        return spawn_future<grbl::WcsOffsets>(
            [](Core core) -> asio::awaitable<SessionResult<grbl::WcsOffsets>> {
                co_return co_await grbl::read_wcs_offsets(*core);
            }(core_of(self)),
            [](grbl::WcsOffsets& offsets) -> Ref {
                // Keyed by WCS name, and each value is an (x, y, z) tuple of floats.
                Ref dict = Ref::steal(PyDict_New());
                if (!dict) return dict;
                for (const auto& [name, xyz] : offsets) {
                    Ref key = str(name);
                    Ref value = float_triple(xyz);
                    // PyDict_SetItem adds its own references, so the key and value Refs still
                    // release theirs afterward.
                    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
                        return Ref();
                }
                return dict;
            });
    });
}

PyObject* read_parser_state(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, "read_parser_state", {}, 0, nullptr)) return nullptr;
        using Wcs = std::optional<std::string>;
        // The result becomes the active WCS as a str, or None when the engine returns no WCS.
        return spawn_future<Wcs>(
            [](Core core) -> asio::awaitable<SessionResult<Wcs>> {
                co_return co_await grbl::read_parser_state(*core);
            }(core_of(self)),
            [](Wcs& wcs) { return wcs ? str(*wcs) : none(); });
    });
}

PyObject* run_probe_cycle(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args(args, kw, "run_probe_cycle", {"axis_letter", "max_travel", "feed_rate"},
                        3, a))
            return nullptr;
        std::string axis;
        double travel = 0, feed = 0;
        if (!to_text("axis_letter", a[0], axis) || !to_float("max_travel", a[1], travel) ||
            !to_float("feed_rate", a[2], feed))
            return nullptr;
        using Position = std::optional<grbl::parser::Coords>;
        // The converter returns an (x, y, z) float tuple for a trigger position, or None when the
        // engine returns no position.
        return spawn_future<Position>(
            [](Core core, std::string axis, double travel,
               double feed) -> asio::awaitable<SessionResult<Position>> {
                co_return co_await grbl::run_probe_cycle(*core, std::move(axis), travel, feed);
            }(core_of(self), std::move(axis), travel, feed),
            [](Position& at) { return at ? float_triple(*at) : none(); });
    });
}

PyObject* detect_unit_system(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, "detect_unit_system", {}, 0, nullptr)) return nullptr;
        using Units = std::optional<grbl::parser::UnitSystem>;
        return spawn_future<Units>(
            [](Core core) -> asio::awaitable<SessionResult<Units>> {
                // detect_unit_system yields an optional directly, so the coroutine wraps it in a
                // SessionResult to match the shape spawn_future expects; the converter then maps a
                // unit system to its name string, or to None.
                co_return SessionResult<Units>{co_await grbl::detect_unit_system(*core)};
            }(core_of(self)),
            [](Units& units) { return units ? str(grbl::parser::name(*units)) : none(); });
    });
}

// ---- dialect --------------------------------------------------------------------------------

PyObject* update_dialect(PyObject* self, PyObject* args, PyObject* kw) {
    // Unlike the other methods, this one is synchronous: it creates no future and applies the
    // dialect before returning.
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "update_dialect", {"dialect"}, 1, a)) return nullptr;
        // The argument must be a mapping before any field is read from it.
        if (!check_mapping("dialect", a[0])) return nullptr;
        grbl::Dialect dialect;
        // The dialect is built in full before the swap, so a conversion failure leaves the
        // session's current dialect in place.
        if (!dialect_from_python(a[0], dialect)) return nullptr;
        session_of(self).core->update_dialect(std::move(dialect));
        // Returns a new reference to None to the interpreter.
        return none().release();
    });
}

// The handlers take three parameters, because METH_KEYWORDS makes Python call them that way, so
// the pointer is cast through the generic void(*)() to fit PyCFunction.
template <auto F>
constexpr PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The "name($self, ...)\n--\n\n" prefix of each docstring is the CPython text-signature form used
// for introspection. The table has no null sentinel; its length travels with it at the end of this
// file.
PyMethodDef kMachineMethods[] = {
    {"home", method<home>(), kArgs,
     "home($self, axes=None, active_wcs=...)\n--\n\nHome all axes (`axes` is None) or the named "
     "axes (e.g.\n`[\"X\"]`), then re-activate the active WCS via the toggle\nworkaround."},
    {"move_to", method<move_to>(), kArgs,
     "move_to($self, speed, x, y)\n--\n\nMove to an absolute position (mm) at `speed` (mm/min)."},
    {"jog", method<jog>(), kArgs,
     "jog($self, speed, deltas)\n--\n\nJog by relative deltas (mm) at `speed` (mm/min)."},
    {"select_tool", method<select_tool>(), kArgs, "select_tool($self, tool_number)\n--\n\n"},
    {"set_power", method<set_power>(), kArgs,
     "set_power($self, power=None)\n--\n\nSet laser power.  `power` is the absolute S value; "
     "`None`\n(or zero) turns the laser off."},
    {"set_focus_power", method<set_focus_power>(), kArgs,
     "set_focus_power($self, power=None)\n--\n\nSet laser power for focus mode; `None` waits for "
     "pending jogs\nto finish and turns the laser off."},
    {"read_settings", method<read_settings>(), kArgs,
     "read_settings($self)\n--\n\nRead `$$` into `(key, raw_value)` pairs."},
    {"write_setting", method<write_setting>(), kArgs, "write_setting($self, key, value)\n--\n\n"},
    {"set_wcs_offset", method<set_wcs_offset>(), kArgs,
     "set_wcs_offset($self, wcs_slot, x, y, z)\n--\n\n"},
    {"read_wcs_offsets", method<read_wcs_offsets>(), kArgs,
     "read_wcs_offsets($self)\n--\n\nRead `$#` WCS offsets, converted to mm when the "
     "device\nreports inches."},
    {"read_parser_state", method<read_parser_state>(), kArgs,
     "read_parser_state($self)\n--\n\nRead the `$G` parser state to determine the active WCS."},
    {"run_probe_cycle", method<run_probe_cycle>(), kArgs,
     "run_probe_cycle($self, axis_letter, max_travel, feed_rate)\n--\n\nRun a probe cycle "
     "(G38.2); returns the trigger position in mm\nor None on failure."},
    {"detect_unit_system", method<detect_unit_system>(), kArgs,
     "detect_unit_system($self)\n--\n\nInfer the device's unit system (\"metric\"/\"imperial\") "
     "from the\n`$13` setting."},
    {"update_dialect", method<update_dialect>(), kArgs,
     "update_dialect($self, dialect)\n--\n\nSwap the dialect command templates at runtime."},
};

}  // namespace

// Pairs the table with its element count, taken from std::size, because the array has no
// terminating entry.
const SessionMethods kSessionMachineMethods = {kMachineMethods, std::size(kMachineMethods)};

}  // namespace quillrace::python
