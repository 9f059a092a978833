#include "connection/rpc.hpp"

#include <array>
#include <utility>

namespace connection {
namespace json = platform::json;
using platform::Err;
using platform::Result;

namespace {

Err invalid_type(const json::Raw& value, std::string_view expected) {
  return Err{"invalid type: " + json::describe(value) + ", expected " + std::string(expected)};
}

// Reads one field's value into the request; the error names what the field needed.
Result<void> read_field(RpcRequest& request, std::string_view field, const json::Raw& value) {
  if (field == "id") {
    request.id = json::to_value(value);
  } else if (field == "method") {
    if (!value.is_string())
      return invalid_type(value, "a string");
    request.method = value.get_ref<const std::string&>();
  } else if (field == "params") {
    if (!value.is_null())
      request.params = json::to_value(value);
  } else if (field == "jsonrpc") {
    if (value.is_string())
      request.jsonrpc = value.get_ref<const std::string&>();
    else if (!value.is_null())
      return invalid_type(value, "a string");
  }
  return {};
}

constexpr std::array<std::string_view, 4> field_names = {"id", "method", "params", "jsonrpc"};

Result<RpcRequest> read_object(const json::Raw& object) {
  RpcRequest request;
  std::array<bool, field_names.size()> seen{};
  for (const auto& [key, value] : json::members(object)) {
    std::size_t index = 0;
    while (index < field_names.size() && field_names[index] != key)
      ++index;
    if (index == field_names.size())
      continue; // unknown keys are ignored; the reader has already checked their form
    if (seen[index])
      return Err{"duplicate field `" + key + "`"};
    seen[index] = true;
    if (auto read = read_field(request, key, value); !read)
      return Err{read.error()};
  }
  for (std::size_t required : {0u, 1u})
    if (!seen[required])
      return Err{"missing field `" + std::string(field_names[required]) + "`"};
  return request;
}

Result<RpcRequest> read_array(const json::Raw& array) {
  if (array.size() != field_names.size())
    return Err{"invalid length " + std::to_string(array.size()) + ", expected " +
               std::string(RpcRequest::expecting(RequestForm::Array))};
  RpcRequest request;
  for (std::size_t index = 0; index < field_names.size(); ++index)
    if (auto read = read_field(request, field_names[index], array[index]); !read)
      return Err{read.error()};
  return request;
}

} // namespace

Result<RpcRequest> RpcRequest::deserialize(std::string_view text) {
  auto raw = json::read(text);
  if (!raw)
    return Err{raw.error()};
  const json::Raw& value = raw.value();
  if (value.is_object())
    return read_object(value);
  if (value.is_array())
    return read_array(value);
  return invalid_type(value, RpcRequest::expecting(RequestForm::Object));
}

std::string RpcResponse::serialize() const {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += json::write_compact(id);
  if (result) {
    out += R"(,"result":)";
    out += json::write_compact(*result);
  }
  if (error) {
    out += R"(,"error":)";
    out += error->serialize();
  }
  out += '}';
  return out;
}

std::string RpcError::serialize() const {
  return R"({"code":)" + std::to_string(code) + R"(,"message":)" + json::quote(message) + "}";
}

std::string_view RpcRequest::expecting(RequestForm form) {
  return form == RequestForm::Object ? "struct RpcRequest" : "struct RpcRequest with 4 elements";
}

std::string success_response(platform::json::Value id, platform::json::Value result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt}.serialize();
}

std::string error_response(platform::json::Value id, std::int32_t code, std::string message) {
  return RpcResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}}.serialize();
}

} // namespace connection
