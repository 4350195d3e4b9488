// GrblSession's job methods: run, run_raw, set_hold, cancel and wait_idle. Each converts its arguments on
// the Python thread and hands the engine operation to the future bridge.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grbl/compact.hpp"
#include "grbl/session/cancel.hpp"
#include "grbl/session/job.hpp"
#include "grbl/session/raw.hpp"
#include "python/grbl/compact_args.hpp"
#include "python/grbl/outcome.hpp"
#include "python/grbl/session.hpp"
#include "python/pyfuture.hpp"
#include "python/runtime.hpp"

namespace quillrace::python {
namespace {

using grbl::SessionShared;
using Core = std::shared_ptr<SessionShared>;

// Converts through to_int and refuses a negative value with an error naming `name`: -1 fails,
// while 7 is stored as 7.
bool to_index(const char* name, PyObject* o, std::uint64_t& out) {
    std::int64_t v = 0;
    if (!to_int(name, o, v)) return false;
    if (v < 0) return arg_error(name, "can't convert negative int to unsigned");
    out = static_cast<std::uint64_t>(v);
    return true;
}

// None leaves `out` as it was, empty when called from run; otherwise every key (a line index) and
// value (an op index) must be a non-negative int, and the first failing pair stops the read with
// its error set.
bool to_op_line_map(const char* name, PyObject* o, grbl::OpLineMap& out) {
    if (is_none(o)) return true;
    if (!check_mapping(name, o)) return false;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        std::uint64_t line = 0;
        std::uint64_t op = 0;
        if (!to_index(name, key, line) || !to_index(name, value, op)) return false;
        out[line] = op;
    }
    return true;
}

// The program as the job reads it: the UTF-8 text of the str object itself (held by the object
// as long as it lives, and kept alive by the job), never a copy of it.
bool to_program(const char* name, PyObject* o, grbl::JobText& out) {
    if (!to_text_view(name, o, out.text)) return false;
    // The owner is shared, so copies of the JobText add no further Python references and the str
    // is released once, when the last copy goes.
    out.owner = std::make_shared<const AnyThreadRef>(Ref::borrow(o));
    return true;
}

// True for an os.PathLike object (str and bytes are not: a str is always program text).
bool is_path_like(PyObject* o) {
    // The attribute is looked up on the type, as the os.fspath protocol does, so an instance
    // attribute named __fspath__ does not make an object path-like.
    return !PyUnicode_Check(o) && !PyBytes_Check(o) &&
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__");
}

// The program in the file at `path` (an os.PathLike), opened here: a file that cannot be opened
// raises OSError (FileNotFoundError, PermissionError, IsADirectoryError) with the path.
bool open_program_file(PyObject* path, std::shared_ptr<const grbl::ProgramSource>& out) {
    PyObject* encoded = nullptr;
    // PyUnicode_FSConverter calls __fspath__ and encodes the result with the file system encoding
    // into a new bytes object; `bytes` owns it from here, so each return below releases it.
    if (!PyUnicode_FSConverter(path, &encoded)) return false;
    Ref bytes = Ref::steal(encoded);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded, &data, &size) != 0) return false;
    // The path is copied out by its size before the bytes object is released at return.
    auto opened = grbl::file_program(std::string(data, static_cast<std::size_t>(size)));
    if (!opened) {
        // The OSError subclass is chosen from errno as it stands when file_program reports
        // failure, and the message names the caller's path object rather than the encoded bytes.
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return false;
    }
    out = std::move(*opened);
    return true;
}

// The lines of an iterable of str written, each ended by one line feed, into an anonymous
// temporary file that the job then reads as it reads any file. An item may end with "\n" (or
// "\r\n"); one with a line feed anywhere else is refused, naming its 1-based number.
bool spool_program(PyObject* iterable, std::shared_ptr<const grbl::ProgramSource>& out) {
    Ref items = Ref::steal(PyObject_GetIter(iterable));
    // An object that is not iterable has its error cleared and replaced by one that lists all
    // three accepted forms of `gcode`.
    if (!items) {
        PyErr_Clear();
        return arg_error("gcode", "expected a str, an os.PathLike or an iterable of str, not '" +
                                      type_name(iterable) + "'");
    }
    // The unique_ptr closes this FILE on every return, the error paths included; the file has no
    // name, so nothing is left on disk by a failed spool.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    if (!file) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    // Lines count from 1 to match the error messages; each item is checked and written before the
    // next is fetched, so the first bad item stops the spool.
    for (std::size_t number = 1;; ++number) {
        Ref item = Ref::steal(PyIter_Next(items.get()));
        if (!item) {
            // PyIter_Next returns null both at the end and on error; only a set error means the
            // iterator raised.
            if (PyErr_Occurred()) return false;
            break;
        }
        if (!PyUnicode_Check(item.get()))
            return arg_error("gcode", "line " + std::to_string(number) + " is a '" +
                                          type_name(item.get()) + "', not a str");
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (!data) return false;
        std::string_view line(data, static_cast<std::size_t>(size));
        // Only one trailing line feed is removed: "G1 X1\n" becomes "G1 X1", while "G1\nX1" still
        // holds one and is refused below.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (line.find('\n') != std::string_view::npos) {
            PyErr_Format(PyExc_ValueError, "gcode: line %zu holds a line feed inside it", number);
            return false;
        }
        // Every line, the last included, gets one line feed after it, so an iterable of two items
        // gives exactly two lines in the file.
        if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() ||
            std::fputc('\n', file.get()) == EOF) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
    }
    // Buffered bytes must reach the file before the descriptor is handed on, since the job reads
    // through a descriptor and not through this FILE.
    if (std::fflush(file.get()) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    // The duplicate stays open after the FILE is closed on return, which is what keeps the unnamed
    // file readable for the job.
    const int fd = ::dup(::fileno(file.get()));
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    out = grbl::descriptor_program(fd);
    return true;
}

bool to_estimates(const char* name, PyObject* o, std::vector<double>& out) {
    // None leaves the list empty; otherwise to_list converts each item with to_float, under the
    // same rules as any float argument.
    return is_none(o) || to_list(name, o, out, to_float);
}

// The progress callback, installed when the job starts (after any earlier job has ended), so an
// earlier job's progress never reaches this job's callback.
grbl::JobStartHook progress_hook(SessionHandle& h, PyObject* callback) {
    // The callback, or an empty AnyThreadRef for None, sits in one shared holder so every copy of
    // the hook refers to the same reference; running the hook moves it into the sink's
    // set_progress_callback.
    auto held = std::make_shared<AnyThreadRef>(is_none(callback) ? AnyThreadRef()
                                                                 : AnyThreadRef(Ref::borrow(callback)));
    return [sink = h.sink, held] { sink->set_progress_callback(std::move(*held)); };
}

// run() for a program read from a source: the first pass over it runs on the runtime's pool
// for blocking work, never on the caller's thread nor on the workers that do the I/O.
PyObject* run_program(PyObject* self, std::shared_ptr<const grbl::ProgramSource> program,
                      PyObject* callback, bool wait_for_idle,
                      std::optional<grbl::CompactOptions> compact) {
    SessionHandle& h = session_of(self);
    // Named arguments of the coroutine's own types: GCC 12 mis-destroys temporaries in
    // coroutine arguments.
    grbl::StopPtr stop = std::make_shared<grbl::OperationStop>();
    grbl::JobStartHook hook = progress_hook(h, callback);
    // The executor comes as an optional from the runtime and is passed on unchanged for
    // run_program_job to use.
    std::optional<asio::any_io_executor> pool = runtime_handle().blocking_executor();
    // job_result is the converter the future bridge applies to the JobOutcomePtr, as in run and
    // run_raw.
    return spawn_future<grbl::JobOutcomePtr>(
        [](Core core, std::shared_ptr<const grbl::ProgramSource> program,
           grbl::JobStartHook hook, grbl::StopPtr stop, bool idle,
           std::optional<asio::any_io_executor> pool, std::optional<grbl::CompactOptions> compact)
            -> asio::awaitable<SessionResult<grbl::JobOutcomePtr>> {
            co_return co_await grbl::run_program_job(std::move(core), std::move(program),
                                                     std::move(hook), std::move(stop), idle,
                                                     std::move(pool), std::move(compact));
        }(h.core, std::move(program), std::move(hook), stop, wait_for_idle, std::move(pool),
          std::move(compact)),
        job_result, stop);
}

PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[6];
        // Six parameters, of which only `gcode` is required.
        if (!parse_args(args, kw, "run",
                        {"gcode", "op_line_map", "op_estimates", "progress_callback",
                         "wait_for_idle", "compact"},
                        1, a))
            return nullptr;
        grbl::JobText gcode;
        grbl::OpLineMap op_line_map;
        std::vector<double> op_estimates;
        bool wait_for_idle = false;
        bool compact = false;
        grbl::CompactOptions compact_options;
        if (!PyUnicode_Check(a[0])) {
            // A program read from disk as the job goes (a path, or the lines of an iterable
            // spooled to a temporary file now): its lines are its own operations.
            if (!is_none(a[1]) || !is_none(a[2])) {
                PyErr_SetString(PyExc_ValueError,
                                "op_line_map and op_estimates must be None for a program read "
                                "from a file or an iterable (its lines are its own operations)");
                return nullptr;
            }
            // The remaining arguments are converted before a file is opened or an iterable
            // spooled, so a bad `wait_for_idle` or `compact` fails without any file work.
            if ((a[4] && !to_bool("wait_for_idle", a[4], wait_for_idle)) ||
                !to_compact_options("compact", a[5], compact, compact_options))
                return nullptr;
            std::shared_ptr<const grbl::ProgramSource> program;
            if (is_path_like(a[0]) ? !open_program_file(a[0], program)
                                   : !spool_program(a[0], program))
                return nullptr;
            // Compact options are passed only when `compact` was asked for; an empty optional
            // means no compact form.
            std::optional<grbl::CompactOptions> options;
            if (compact) options = std::move(compact_options);
            return run_program(self, std::move(program), a[3], wait_for_idle, std::move(options));
        }
        // Conversion stops at the first failing argument, in the order of the parameter list, and
        // its error is the one raised.
        if (!to_program("gcode", a[0], gcode) ||
            !to_op_line_map("op_line_map", a[1], op_line_map) ||
            !to_estimates("op_estimates", a[2], op_estimates) ||
            (a[4] && !to_bool("wait_for_idle", a[4], wait_for_idle)) ||
            !to_compact_options("compact", a[5], compact, compact_options))
            return nullptr;
        // The compact form goes on the wire line for line in place of the program; the
        // program's own lines are what outcomes quote, under the same numbers.
        std::optional<grbl::JobText> source;
        if (compact) {
            std::string text;
            {
                // The GIL is released so other Python threads run during compaction; gcode.text
                // stays valid meanwhile because the JobText's owner keeps the str alive.
                GilRelease unlocked;
                text = grbl::compact_program(gcode.text, compact_options);
            }
            source = std::move(gcode);
            gcode = grbl::JobText::copy_of(std::move(text));
        }
        SessionHandle& h = session_of(self);
        // The callback reaches the sink only through the hook when the job starts, so a call that
        // fails before then leaves the current callback in place.
        grbl::JobStartHook on_start = progress_hook(h, a[3]);
        auto stop = std::make_shared<grbl::OperationStop>();
        // The capture-less lambda is called at once, moving every argument into its frame; only
        // the awaitable it returns is handed to the future bridge.
        return spawn_future<grbl::JobOutcomePtr>(
            [](Core core, grbl::JobText text, grbl::OpLineMap map, std::vector<double> estimates,
               grbl::JobStartHook hook, grbl::StopPtr stop, bool idle,
               std::optional<grbl::JobText> source)
                -> asio::awaitable<SessionResult<grbl::JobOutcomePtr>> {
                co_return co_await grbl::run_job(std::move(core), std::move(text), std::move(map),
                                                 std::move(estimates), std::move(hook),
                                                 std::move(stop), idle, std::move(source));
            }(h.core, std::move(gcode), std::move(op_line_map), std::move(op_estimates),
              std::move(on_start), stop, wait_for_idle, std::move(source)),
            job_result, stop);
    });
}

PyObject* run_raw(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "run_raw", {"machine_code"}, 1, a)) return nullptr;
        std::string code;
        // The machine code is copied into a std::string, unlike run's view into the str, and no
        // progress callback is installed.
        if (!to_text("machine_code", a[0], code)) return nullptr;
        auto stop = std::make_shared<grbl::OperationStop>();
        return spawn_future<grbl::JobOutcomePtr>(
            [](Core core, std::string text,
               grbl::StopPtr stop) -> asio::awaitable<SessionResult<grbl::JobOutcomePtr>> {
                co_return co_await grbl::run_raw(std::move(core), std::move(text), std::move(stop));
            }(session_of(self).core, std::move(code), stop),
            job_result, stop);
    });
}

PyObject* set_hold(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        // `hold` is optional and defaults to True, so set_hold() pauses and set_hold(False)
        // resumes.
        if (!parse_args(args, kw, "set_hold", {"hold"}, 0, a)) return nullptr;
        bool hold = true;
        if (a[0] && !to_bool("hold", a[0], hold)) return nullptr;
        return spawn_future([](Core core, bool h) -> asio::awaitable<SessionResult<void>> {
            co_return co_await grbl::set_hold(*core, h);
        }(session_of(self).core, hold));
    });
}

PyObject* cancel(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(args, kw, "cancel", {"emergency"}, 0, a)) return nullptr;
        // `emergency` defaults to False and is passed to grbl::cancel unchanged.
        bool emergency = false;
        if (a[0] && !to_bool("emergency", a[0], emergency)) return nullptr;
        return spawn_future([](Core core, bool e) -> asio::awaitable<SessionResult<void>> {
            co_return co_await grbl::cancel(*core, e);
        }(session_of(self).core, emergency));
    });
}

PyObject* wait_idle(PyObject* self, PyObject* args, PyObject* kw) {
    return entry([&]() -> PyObject* {
        PyObject* a[1];
        // `timeout` is required; it is converted by to_float and passed to grbl::wait_idle as
        // given.
        if (!parse_args(args, kw, "wait_idle", {"timeout"}, 1, a)) return nullptr;
        double timeout = 0;
        if (!to_float("timeout", a[0], timeout)) return nullptr;
        return spawn_future([](Core core, double t) -> asio::awaitable<SessionResult<void>> {
            co_return co_await grbl::wait_idle(*core, t);
        }(session_of(self).core, timeout));
    });
}

// Same cast as in the control methods: a three-argument function stands in the PyCFunction slot,
// and METH_KEYWORDS makes Python pass the keyword dict.
template <auto F>
constexpr PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// All five entries take positional and keyword arguments; the text before "--" in each docstring
// becomes the method's signature in Python.
PyMethodDef kJobMethods[] = {
    {"run", method<run>(), METH_VARARGS | METH_KEYWORDS,
     "run($self, gcode, op_line_map=None, op_estimates=None, progress_callback=None, "
     "wait_for_idle=False, compact=None)\n--\n\n"
     "Stream a G-code program using the character-counting\nprotocol.\n\n"
     "`op_line_map` maps G-code line indices to op indices for\nprogress reporting; "
     "`op_estimates` holds per-op estimated\ndurations (seconds) used to scale per-line stall "
     "timeouts.\n\n"
     "A program with a line that cannot be sent safely (a realtime\nbyte such as `!` outside "
     "comments, or a line longer than the\ncontroller's receive buffer) fails with ValueError "
     "naming the\nline (counted from 1) before anything is written.\n\n"
     "Resolves to () only when every line was acknowledged with ok;\notherwise fails with "
     "JobFailed or JobCancelled. With `wait_for_idle`\nthe job ends when the machine has "
     "stopped (GRBL reports Idle with\nits buffers empty), not at the last acknowledgement.\n\n"
     "`compact` (True or a dict of options) sends each line in its\nshortest form for the same "
     "motion (docs/compact.md); errors and\nprogress still name the program's own lines.\n\n"
     "`gcode` is program text (a str, never a path), an os.PathLike\nnaming a file read from "
     "disk as the job goes (UTF-8, never\nwhole), or an iterable of str lines (each may end with "
     "\"\\n\"\nor \"\\r\\n\"), spooled to an anonymous temporary file when run()\nis "
     "called. For a file or an iterable the lines are their own\noperations: `op_line_map` and "
     "`op_estimates` must be None, and\n`progress_callback(i)` gets every line's 0-based index, "
     "blank and\ncomment lines included (done with the written line before\nthem). A file that "
     "cannot be opened raises OSError."},
    {"run_raw", method<run_raw>(), METH_VARARGS | METH_KEYWORDS,
     "run_raw($self, machine_code)\n--\n\nExecute a raw G-code string; GRBL realtime commands "
     "(?, ~, !)\nare sent via the control path instead of the stream.\n\n"
     "They must stand on lines of their own: a G-code line holding a\nrealtime byte, or one "
     "longer than the receive buffer, fails with\nValueError before anything is written."},
    {"set_hold", method<set_hold>(), METH_VARARGS | METH_KEYWORDS,
     "set_hold($self, hold=True)\n--\n\nPause (feed hold) or resume the device."},
    {"cancel", method<cancel>(), METH_VARARGS | METH_KEYWORDS,
     "cancel($self, emergency=False)\n--\n\nAbort the running job: soft reset, queue cleanup "
     "and safety\nshutdown."},
    {"wait_idle", method<wait_idle>(), METH_VARARGS | METH_KEYWORDS,
     "wait_idle($self, timeout)\n--\n\nWait until the machine has stopped: GRBL reports Idle, "
     "every line\nsent has been acknowledged and (with buffer data in its status\nreports) its "
     "planner and receive buffer are empty. The end of a\njob only means GRBL accepted every "
     "line. Polls the status every\n`status_poll_interval`; raises TimeoutError after `timeout` "
     "seconds."},
};

}  // namespace

// The count is taken from the array, so adding an entry needs no other change here.
const SessionMethods kSessionJobMethods = {kJobMethods, std::size(kJobMethods)};

}  // namespace quillrace::python
