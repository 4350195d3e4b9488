// Arbitrary line speeds through termios2 (BOTHER): the driver picks its nearest divisor.
#include "grbl/transport/serial_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace quillrace::grbl::transport {

std::error_code set_custom_speed(int fd, std::uint32_t baud) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return {errno, std::system_category()};
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace quillrace::grbl::transport
