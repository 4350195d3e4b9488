// The shared background runtime's exit hook.
#include "python/bind.hpp"
#include "python/registry.hpp"

namespace quillrace::python {

void shutdown_runtime() {
    interpreter_exiting().store(true, std::memory_order_release);
}

}  // namespace quillrace::python
