#pragma once
// Answers one JSON-RPC request: initialize, tools/list, tools/call.
#include "config/app_config.hpp"
#include "connection/app_handle.hpp"
#include "connection/executor.hpp"
#include "connection/rpc.hpp"
#include "platform/runtime.hpp"

#include <string>
#include <string_view>

namespace connection {

platform::Task<std::string> handle_request(RpcRequest request, AppHandle& app,
                                           const config::AppConfig& config,
                                           SessionEnabled& session_enabled);

std::string activity_summary(std::string_view tool, const platform::json::Value& args);

} // namespace connection
