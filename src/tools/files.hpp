#pragma once
// File tools. Each file operation runs as a job on the runtime's blocking pool.
#include "platform/runtime.hpp"
#include "tools/outcome.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tools {

// "~" alone is the profile folder; "~" and any one character, then a rest, is the profile folder
// joined with the rest. Without a profile folder the text is used unchanged.
std::filesystem::path expand_tilde(std::string_view path);

platform::Task<ToolOutcome> read_file(std::string path);
platform::Task<ToolOutcome> write_file(std::string path, std::string content);

} // namespace tools
