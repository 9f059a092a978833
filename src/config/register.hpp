#pragma once
#include "config/app_config.hpp"
#include "platform/runtime.hpp"

namespace config {

// Registers this computer with the relay service under a new device identity and gives the new
// settings record. Errors carry the text the page shows.
platform::Task<Result<AppConfig>> register_device();

} // namespace config
