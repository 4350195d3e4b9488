// Line speeds outside the classic table of rates (250000 baud and the like), set through the
// kernel's arbitrary-rate interface. Kept apart because its headers clash with <termios.h>.
#pragma once

#include <cstdint>
#include <system_error>

namespace quillrace::grbl::transport {

// Sets both directions of the open port `fd` to `baud`; the error of the system call on failure.
std::error_code set_custom_speed(int fd, std::uint32_t baud);

}  // namespace quillrace::grbl::transport
