// quillrace.grbl.parser functions (status parsers).
#include "python/bind.hpp"
#include "python/registry.hpp"

namespace quillrace::python {
namespace {

const PyMethodDef kDefs[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ParserFunctions kStatusParserFunctions{kDefs, std::size(kDefs) - 1};

}  // namespace quillrace::python
