// The Python class `quillrace.grbl.MockTransport`: a thin holder of a shared engine MockState.
#pragma once

#include <memory>

#include "grbl/transport/mock.hpp"
#include "python/bind.hpp"

namespace quillrace::python {

// The MockTransport type object, created once per process (borrowed; nullptr with an error set).
PyTypeObject* mock_transport_type();

// Attaches `MockTransport` to the `quillrace.grbl` module.
int attach_mock_transport(PyObject* grbl);

// The engine state behind a MockTransport object; raises the argument TypeError (and returns
// nullptr) when `o` is not one.
std::shared_ptr<grbl::transport::MockState> mock_state(const char* arg_name, PyObject* o);

}  // namespace quillrace::python
