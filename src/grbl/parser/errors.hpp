// GRBL's error and alarm codes as user-facing records: the code the device sent, a short title
// and a description written for end users. Lookups never fail; unknown or malformed codes get a
// generic record.
#pragma once

#include <string_view>

#include "grbl/device.hpp"

namespace quillrace::grbl::parser {

// `code` is the text after "error:" / "ALARM:" (or after "Alarm:" in a status report), exactly as
// received: a signed 32-bit decimal with an optional sign and nothing around it. Text that is not
// such a number gives code -1; a number missing from the table keeps its value.
DeviceError error_code_to_device_error(std::string_view code);
DeviceError alarm_code_to_device_error(std::string_view code);

}  // namespace quillrace::grbl::parser
