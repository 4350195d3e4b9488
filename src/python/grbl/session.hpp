// GrblSession: the Python class that drives one machine. A thin shell over the engine's
// SessionShared: methods convert their arguments and hand the operation to the future bridge;
// properties read the shared state directly.
//
// Methods are contributed by several files (connection and commands in session.cpp, jobs and
// machine operations in files of their own) as SessionMethods tables; session.cpp lists every
// table in `kMethodTables` and joins them into the class, followed by `with_transport`.
#pragma once

#include <memory>

#include "grbl/session/shared.hpp"
#include "python/bind.hpp"
#include "python/events.hpp"

namespace quillrace::python {

// What a GrblSession object holds: shared references to the session core and its event sink.
// Dropping them neither disconnects nor stops anything; `disconnect()` does.
struct SessionHandle {
    std::shared_ptr<grbl::SessionShared> core;
    std::shared_ptr<PythonEventSink> sink;
};

// The handle inside a GrblSession object (`self` of a method).
inline SessionHandle& session_of(PyObject* self) { return unbox<SessionHandle>(self); }

// A table of GrblSession methods contributed by one source file.
struct SessionMethods {
    const PyMethodDef* defs;
    std::size_t count;
};

extern const SessionMethods kSessionCoreMethods;     // grbl/session.cpp
extern const SessionMethods kSessionJobMethods;      // grbl/session_jobs.cpp
extern const SessionMethods kSessionMachineMethods;  // grbl/session_machine.cpp
extern const SessionMethods kSessionControlMethods;  // grbl/session_control.cpp

// Properties contributed by a source file other than session.cpp.
struct SessionProperties {
    const PyGetSetDef* defs;
    std::size_t count;
};

extern const SessionProperties kSessionControlProperties;  // grbl/session_control.cpp

// The GrblSession type (created once per process); null with an error set on failure.
PyTypeObject* session_type();

}  // namespace quillrace::python
