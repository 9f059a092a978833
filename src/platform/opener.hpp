#pragma once
#include "platform/result.hpp"

#include <string_view>

namespace platform {

// Opens an address or path with the desktop's default handler for it (a web address in the
// default browser), without a shell. The error is the desktop's own text.
Result<void> open_url(std::string_view url);

} // namespace platform
