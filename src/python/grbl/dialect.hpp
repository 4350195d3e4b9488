// Conversion of the host's dialect mapping (None or a dict) into the engine's `Dialect`.
#pragma once

#include "grbl/dialect.hpp"
#include "python/bind.hpp"

namespace quillrace::python {

// Builds `out` from None (the defaults) or a dict of template texts and the optional
// `safety_off_commands` list; keys left out keep their defaults and non-str template values are
// skipped. Returns false with a Python exception set: TypeError for a non-dict, a non-str key or
// a `safety_off_commands` value that is not a sequence of str; ValueError for a template or
// safety-off command containing a line break.
bool dialect_from_python(PyObject* mapping_or_none, grbl::Dialect& out);

}  // namespace quillrace::python
