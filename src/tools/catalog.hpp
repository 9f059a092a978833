#pragma once
#include "config/app_config.hpp"
#include "platform/json.hpp"

#include <vector>

namespace tools {

// The tool descriptions announced in answer to tools/list, for the given permission modes.
std::vector<platform::json::Value> tool_definitions(const config::AppConfig& config);

} // namespace tools
