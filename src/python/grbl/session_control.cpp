// GrblSession's machine-control methods (overrides, accessory toggles, jog cancel, safety door,
// unlock, reset, check mode) and the read-only properties the controller's status reports keep
// current (override values, input pins, accessory state).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grbl/session/control.hpp"
#include "python/grbl/session.hpp"
#include "python/grbl/types.hpp"
#include "python/pyfuture.hpp"

namespace quillrace::python {
namespace {

using grbl::SessionShared;
using Core = std::shared_ptr<SessionShared>;
using OpResult = SessionResult<void>;

// A copy of the shared pointer, so each coroutine below holds the session core for as long as it
// runs, even if the Python object is dropped before the operation ends.
Core core_of(PyObject* self) { return session_of(self).core; }

// ---- overrides --------------------------------------------------------------------------------

PyObject* override_method(PyObject* self, PyObject* args, PyObject* kw, const char* name,
                          grbl::OverrideKind kind) {
    // The three override methods share this body: `name` only labels argument errors, `kind` picks
    // the override that is checked and set, and the single `percent` argument is required.
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, name, {"percent"}, 1, a)) return nullptr;
        std::int64_t percent = 0;
        if (!to_int("percent", a[0], percent)) return nullptr;
        // Refused here, before anything is sent, so the caller sees it at once.
        if (auto why = grbl::override_refusal(kind, percent)) {
            // If building the str fails, that failure's own error stays set and no ValueError is
            // raised; either way nullptr reports the failure to Python.
            if (Ref text = str(*why)) PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        // The coroutine is a lambda without captures, called at once, so core, kind and percent
        // are copied into its frame and outlive this call; only the resulting awaitable is handed
        // to the future bridge.
        return spawn_future(
            [](Core core, grbl::OverrideKind kind, std::int64_t percent) -> asio::awaitable<OpResult> {
                co_return co_await grbl::set_override(*core, kind, percent);
            }(core_of(self), kind, percent));
    });
}

// These methods differ only in the name used in errors and the OverrideKind; the values each one
// accepts are decided by grbl::override_refusal, not here.
PyObject* set_feed_override(PyObject* self, PyObject* args, PyObject* kw) {
    return override_method(self, args, kw, "set_feed_override", grbl::OverrideKind::Feed);
}
PyObject* set_rapid_override(PyObject* self, PyObject* args, PyObject* kw) {
    return override_method(self, args, kw, "set_rapid_override", grbl::OverrideKind::Rapid);
}
PyObject* set_spindle_override(PyObject* self, PyObject* args, PyObject* kw) {
    return override_method(self, args, kw, "set_spindle_override", grbl::OverrideKind::Spindle);
}

// ---- operations without arguments -----------------------------------------------------------

using Operation = asio::awaitable<OpResult> (*)(Core);

// Common body for the methods without arguments: parse_args is given no parameter names, then `op`
// is called with a copy of the core and its awaitable goes to the future bridge.
PyObject* no_arg_method(PyObject* self, PyObject* args, PyObject* kw, const char* name,
                        Operation op) {
    return entry([&]() -> PyObject* {
        if (!parse_args(args, kw, name, {}, 0, nullptr)) return nullptr;
        return spawn_future(op(core_of(self)));
    });
}

// One coroutine per accessory, picked at compile time, so each instance fits the plain function
// pointer type Operation.
template <grbl::AccessoryToggle What>
asio::awaitable<OpResult> toggle(Core core) {
    co_return co_await grbl::toggle_accessory(*core, What);
}
// These wrappers give each engine operation the Operation signature; they take the core by value
// so the shared pointer lives in the coroutine frame while the operation runs.
asio::awaitable<OpResult> do_cancel_jog(Core core) { co_return co_await grbl::cancel_jog(*core); }
asio::awaitable<OpResult> do_safety_door(Core core) { co_return co_await grbl::safety_door(*core); }
asio::awaitable<OpResult> do_unlock(Core core) { co_return co_await grbl::unlock(*core); }
asio::awaitable<OpResult> do_reset(Core core) { co_return co_await grbl::reset(*core); }

// Each public method only names itself for error messages and picks its operation.
PyObject* toggle_spindle_stop(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "toggle_spindle_stop",
                         toggle<grbl::AccessoryToggle::SpindleStop>);
}
PyObject* toggle_flood_coolant(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "toggle_flood_coolant",
                         toggle<grbl::AccessoryToggle::Flood>);
}
PyObject* toggle_mist_coolant(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "toggle_mist_coolant",
                         toggle<grbl::AccessoryToggle::Mist>);
}
PyObject* cancel_jog(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "cancel_jog", do_cancel_jog);
}
PyObject* safety_door(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "safety_door", do_safety_door);
}
PyObject* unlock(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "unlock", do_unlock);
}
PyObject* reset(PyObject* self, PyObject* args, PyObject* kw) {
    return no_arg_method(self, args, kw, "reset", do_reset);
}

// ---- check mode -------------------------------------------------------------------------------

PyObject* check(PyObject* self, PyObject* args, PyObject* kw) {
    // One required argument, the G-code, taken as text; the engine's list of rejections is turned
    // into a Python value by the second function given to spawn_future.
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "check", {"gcode"}, 1, a)) return nullptr;
        std::string gcode;
        if (!to_text("gcode", a[0], gcode)) return nullptr;
        using Rejections = std::vector<grbl::CheckRejection>;
        return spawn_future<Rejections>(
            [](Core core, std::string gcode) -> asio::awaitable<SessionResult<Rejections>> {
                co_return co_await grbl::check(*core, std::move(gcode));
            }(core_of(self), std::move(gcode)),
            [](Rejections& rejected) -> Ref {
                // Builds a list of (line_number, line, error) tuples; a failed allocation or
                // append returns an empty Ref with the Python error left set, so no partly built
                // list is returned.
                Ref list = Ref::steal(PyList_New(0));
                if (!list) return list;
                for (const auto& r : rejected) {
                    Ref item = tuple_of({Ref::steal(PyLong_FromUnsignedLongLong(r.line_number)),
                                         str(r.line), to_python(r.error)});
                    if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
                }
                return list;
            });
    });
}

// ---- properties -------------------------------------------------------------------------------

PyObject* get_overrides(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        // Read from the shared control state when the property is accessed; nothing is sent to the
        // controller, and an empty value gives None.
        auto v = session_of(self).core->control.overrides();
        if (!v) return none().release();
        return Py_BuildValue("(iii)", v->feed, v->rapid, v->spindle);
    });
}

// Both branches yield a Ref; release hands its new reference to Python, or null with the error set
// if building the str failed.
PyObject* text_or_none(const std::optional<std::string>& v) {
    return (v ? str(*v) : none()).release();
}

PyObject* get_input_pins(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return text_or_none(session_of(self).core->control.pins()); });
}

PyObject* get_accessories(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        return text_or_none(session_of(self).core->control.accessories());
    });
}

// Each method takes (self, args, kw); the cast through a plain function pointer type lets it stand
// in the PyCFunction slot, and METH_KEYWORDS makes Python call it with the keyword dict as well.
template <auto F>
constexpr PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Each docstring opens with a signature line ended by "--" and a blank line, the form Python reads
// as the method's __text_signature__.
PyMethodDef kControlMethods[] = {
    {"set_feed_override", method<set_feed_override>(), kArgs,
     "set_feed_override($self, percent)\n--\n\nSet the feed override to `percent` (10 to 200) "
     "with the fewest\noverride steps from the value last reported.  Raises ValueError\nfor a "
     "value the controller cannot take; nothing is sent then."},
    {"set_rapid_override", method<set_rapid_override>(), kArgs,
     "set_rapid_override($self, percent)\n--\n\nSet the rapid override to 25, 50 or 100 percent. "
     " Raises\nValueError for any other value; nothing is sent then."},
    {"set_spindle_override", method<set_spindle_override>(), kArgs,
     "set_spindle_override($self, percent)\n--\n\nSet the spindle (laser power) override to "
     "`percent` (10 to 200)\nwith the fewest override steps from the value last reported.\nRaises "
     "ValueError for a value the controller cannot take; nothing\nis sent then."},
    {"toggle_spindle_stop", method<toggle_spindle_stop>(), kArgs,
     "toggle_spindle_stop($self)\n--\n\nStop or restart the spindle during a feed hold; refused "
     "outside\na hold."},
    {"toggle_flood_coolant", method<toggle_flood_coolant>(), kArgs,
     "toggle_flood_coolant($self)\n--\n\nToggle flood coolant."},
    {"toggle_mist_coolant", method<toggle_mist_coolant>(), kArgs,
     "toggle_mist_coolant($self)\n--\n\nToggle mist coolant."},
    {"cancel_jog", method<cancel_jog>(), kArgs,
     "cancel_jog($self)\n--\n\nCancel the running jog; its queued jog commands are dropped.\n"
     "Refused (RuntimeError) when the machine is not jogging."},
    {"safety_door", method<safety_door>(), kArgs,
     "safety_door($self)\n--\n\nOpen the safety door, as the door switch would."},
    {"unlock", method<unlock>(), kArgs,
     "unlock($self)\n--\n\nLeave the alarm lock (`$X`); clears the device error."},
    {"reset", method<reset>(), kArgs,
     "reset($self)\n--\n\nSoft reset without the cancel procedure: waits for the\ncontroller's "
     "banner and forgets the lines the reset discarded;\nsends no safety commands.  Refused while "
     "a job runs."},
    {"check", method<check>(), kArgs,
     "check($self, gcode)\n--\n\nRun `gcode` through the controller's check mode and return the\n"
     "rejected lines as `(line_number, line, DeviceError)` tuples\n(line numbers count from 1).  "
     "Check mode is left again and the\nsession stays connected and idle."},
};

// Getters only: the setter slot is null, so assigning to any of these properties raises
// AttributeError.
PyGetSetDef kControlProperties[] = {
    {"overrides", get_overrides, nullptr,
     "Override percentages `(feed, rapid, spindle)` as last reported, or\nNone before the "
     "controller has reported them.",
     nullptr},
    {"input_pins", get_input_pins, nullptr,
     "Triggered input pins as reported (letters such as \"XP\"; \"\" for\nnone), or None before "
     "the first report.",
     nullptr},
    {"accessories", get_accessories, nullptr,
     "Accessory state as reported (letters: S spindle CW, C spindle CCW,\nF flood, M mist; \"\" "
     "for all off), or None before it is known.",
     nullptr},
};

}  // namespace

// The counts come from std::size, so a new entry in either array is picked up without another
// change here.
const SessionMethods kSessionControlMethods = {kControlMethods, std::size(kControlMethods)};
const SessionProperties kSessionControlProperties = {kControlProperties,
                                                     std::size(kControlProperties)};

}  // namespace quillrace::python
