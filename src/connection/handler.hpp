#pragma once
// Answers one JSON-RPC request: initialize, tools/list, tools/call.
#include "config/app_config.hpp"
#include "connection/app_handle.hpp"
#include "connection/executor.hpp"
#include "connection/rpc.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace connection {

platform::Task<std::string> handle_request(RpcRequest request, AppHandle& app,
                                           const config::AppConfig& config,
                                           SessionEnabled& session_enabled);

std::string activity_summary(std::string_view tool, const platform::json::Value& args);

// The instant in UTC as RFC 3339 with the offset "+00:00": no fraction on a whole second, else 3,
// 6 or 9 digits, the fewest that hold it exactly.
std::string format_utc(std::chrono::system_clock::time_point instant);

} // namespace connection
