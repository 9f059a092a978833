#pragma once
#include "platform/result.hpp"

#include <string>

namespace platform {

// A random version 4 UUID (RFC 4122 variant) from the kernel's random source, as 36 characters:
// lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-". Any thread; may
// block at early boot until the kernel's pool is ready. The error is the operating system's text.
Result<std::string> random_uuid_v4();

} // namespace platform
