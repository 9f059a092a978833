/*
 * Declares how a connection checks and runs tool calls. SessionEnabled is the per-connection list
 * of permission names enabled so far. Callers create it empty and pass the same list to every call
 * on that connection.
 */
#pragma once
// Runs one tools/call as the tool table describes it: permission test, arguments, tool body.
#include "config/app_config.hpp"
#include "connection/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/outcome.hpp"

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
// Adding a listed name and removing an absent one both change nothing.
void enable_for_session(SessionEnabled& session_enabled, std::string_view name);
void disable_for_session(SessionEnabled& session_enabled, std::string_view name);
tools::ToolOutcome missing_argument(std::string_view text);

} // namespace connection
