// Reads a session's configuration mapping into the engine's TransportSpec and SessionConfig.
#pragma once

#include "grbl/session/config.hpp"
#include "python/bind.hpp"

namespace quillrace::python {

// The link keys of `config` (a dict): "host" (+ "tcp_port") gives Telnet, otherwise Serial from
// "port" and "baudrate". False with a Python error set on a wrong value type.
bool transport_spec_from_python(PyObject* config, grbl::TransportSpec& out);

// The tuning keys of `config` (a dict, or nullptr / None for the defaults), read in a fixed
// order; the first value of a wrong type fails with a Python error set.
bool session_config_from_python(PyObject* config, grbl::SessionConfig& out);

}  // namespace quillrace::python
