// The session's tuning values: the receive-buffer override and the stall time-out clamp.
#include "grbl/session/config.hpp"

#include <cmath>

namespace quillrace::grbl {

std::optional<std::size_t> SessionConfig::override_size() const {
    if (rx_buffer_size_override <= 0) return std::nullopt;
    return static_cast<std::size_t>(rx_buffer_size_override);
}

double SessionConfig::clamp_stall_timeout(double seconds) const {
    if (std::isnan(seconds)) return seconds;
    if (!std::isnan(stall_timeout_min) && seconds < stall_timeout_min) seconds = stall_timeout_min;
    if (!std::isnan(stall_timeout_max) && seconds > stall_timeout_max) seconds = stall_timeout_max;
    return seconds;
}

}  // namespace quillrace::grbl
