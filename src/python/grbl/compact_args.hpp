// The `compact` argument of run() and of parser.compact_program(), as transform options.
#pragma once

#include <Python.h>

#include "grbl/compact.hpp"

namespace quillrace::python {

// None or False: no transform (`enabled` false). True: the transform without rounding or
// merging. A dict: {"merge": bool, "steps_per_mm": (x, y, z), "offsets": {"G54": (x, y, z), ...,
// "G59": ..., "G92": (x, y, z), "TLO": z, "active": "G54"}}; rounding needs both the steps and
// the offsets of the active system. Raises TypeError/ValueError and returns false otherwise.
bool to_compact_options(const char* name, PyObject* o, bool& enabled,
                        grbl::CompactOptions& out);

}  // namespace quillrace::python
