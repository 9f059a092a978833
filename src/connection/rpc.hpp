#pragma once
// JSON-RPC 2.0 messages of the relay connection, one per WebSocket text frame.
#include "platform/json.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connection {

struct RpcRequest {
  platform::json::Value id;
  std::string method;
  std::optional<platform::json::Value> params;
  std::optional<std::string> jsonrpc;

  // Read failures name the record "struct RpcRequest", its array form "struct RpcRequest with 4
  // elements".
  static platform::Result<RpcRequest> deserialize(std::string_view text);
};

struct RpcError {
  std::int32_t code;
  std::string message;

  void serialize(platform::json::Writer& writer) const; // {"code":…,"message":…}
};

struct RpcResponse {
  platform::json::Value id;
  std::optional<platform::json::Value> result;
  std::optional<RpcError> error;

  // Compact JSON: jsonrpc ("2.0"), id, then result or error.
  std::string serialize() const;
};

std::string success_response(platform::json::Value id, platform::json::Value result);
std::string error_response(platform::json::Value id, std::int32_t code, std::string message);

} // namespace connection
