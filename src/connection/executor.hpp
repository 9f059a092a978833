#pragma once
// Runs one tools/call: permission test, arguments, tool body.
#include "config/app_config.hpp"
#include "connection/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace connection {

using SessionEnabled = std::vector<std::string>;

platform::Task<tools::ToolOutcome> execute_tool(std::string name, platform::json::Value args,
                                                AppHandle& app, const config::AppConfig& config,
                                                SessionEnabled& session_enabled);

bool is_tool_allowed(std::string_view key, const config::AppConfig& config,
                     const SessionEnabled& session_enabled);
platform::Result<void> require_enabled(std::string_view key, const config::AppConfig& config,
                                       const SessionEnabled& session_enabled);
void enable_for_session(SessionEnabled& session_enabled, std::string_view name);
void disable_for_session(SessionEnabled& session_enabled, std::string_view name);
tools::ToolOutcome missing_argument(std::string_view text);

// The argument `key`: present only when the arguments value is an object that holds it.
const platform::json::Value* find_argument(const platform::json::Value& args, std::string_view key);
// A text argument: a JSON string, else nullopt.
std::optional<std::string> text_argument(const platform::json::Value& args, std::string_view key);
// A coordinate argument as read_coordinate reads it; nullopt when absent.
std::optional<std::int32_t> coordinate_argument(const platform::json::Value& args,
                                                std::string_view key);
// A coordinate argument: any JSON number, cut toward zero and held within the int32 range;
// nullopt for every other JSON type.
std::optional<std::int32_t> read_coordinate(const platform::json::Value& value);
// A time limit argument: a non-negative integer that fits 64 bits; 30 for every other value.
std::uint64_t read_timeout_secs(const platform::json::Value& value);

} // namespace connection
