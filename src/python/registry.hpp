// What each part of the bridge contributes to the module tree; mod.cpp attaches them in order.
#pragma once

#include "python/bind.hpp"

namespace quillrace::python {

// A new function object for `quillrace.init_logging`.
Ref make_init_logging(PyObject* module);

// Tears the shared runtime down at interpreter exit (the body of `_shutdown_runtime`).
void shutdown_runtime();

// The `quillrace.grbl.parser` functions contributed by one source file, looked up by name.
struct ParserFunctions {
    const PyMethodDef* defs;
    std::size_t count;
};

}  // namespace quillrace::python

namespace quillrace::python {

// Tables of `quillrace.grbl.parser` functions; mod.cpp attaches them in the module's order.
extern const ParserFunctions kStatusParserFunctions;  // grbl/parser_status.cpp
extern const ParserFunctions kTextParserFunctions;    // grbl/parser_text.cpp

}  // namespace quillrace::python
