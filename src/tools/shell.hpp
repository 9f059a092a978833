#pragma once
#include "platform/runtime.hpp"
#include "tools/outcome.hpp"

#include <cstdint>
#include <string>

namespace tools {

// Runs `sh -c command` with its output collected, under a limit of `timeout_secs` seconds.
platform::Task<ToolOutcome> shell_exec(std::string command, std::uint64_t timeout_secs);

} // namespace tools
