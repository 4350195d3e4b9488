// The Python classes of `quillrace.grbl.types` (DeviceStatus, DeviceError, DeviceState) and the
// conversions between them and the engine's device values. Every conversion copies: Python
// objects never share mutable state with the engine.
#pragma once

#include "grbl/device.hpp"
#include "python/bind.hpp"

namespace quillrace::python {

// The type objects, created once per process on first use (borrowed; nullptr with an error set
// when creation fails). Creating DeviceStatus also creates its sixteen shared members.
PyTypeObject* device_status_type();
PyTypeObject* device_error_type();
PyTypeObject* device_state_type();

// New Python objects holding a copy of the value; a status is its shared member instance.
// An empty Ref means a Python error is set.
Ref to_python(grbl::DeviceStatus status);
Ref to_python(const grbl::DeviceError& error);
Ref to_python(const grbl::DeviceState& state);

// Copies a Python DeviceState / DeviceError into `out`. Anything else raises the TypeError
// "argument '{name}': '{type}' object is not an instance of '...'" and returns false.
bool from_python(PyObject* o, grbl::DeviceState& out, const char* name = "value");
bool from_python(PyObject* o, grbl::DeviceError& out, const char* name = "value");

}  // namespace quillrace::python
