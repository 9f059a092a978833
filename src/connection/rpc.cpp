/*
 * Reads JSON-RPC requests and writes responses. Requests are parsed through a table of member
 * readers, one per field, in object or four-element array form. Responses are written as compact
 * JSON with jsonrpc first, then id, then result or error.
 */
#include "connection/rpc.hpp"

#include "platform/json_record.hpp"

#include <utility>

namespace connection {
namespace json = platform::json;
using platform::Err;
using platform::Result;

namespace {

Result<void> read_id(RpcRequest& request, const json::Raw& value) {
  // Any JSON value is kept as the id (string, number or null) and echoed back unchanged in the
  // response.
  request.id = json::to_value(value);
  return {};
}

Result<void> read_params(RpcRequest& request, const json::Raw& value) {
  request.params = json::to_value(value);
  return {};
}

Result<void> read_jsonrpc(RpcRequest& request, const json::Raw& value) {
  // Only checked to be text; a value other than "2.0" is still accepted.
  request.jsonrpc = TRY(json::read_text(value));
  return {};
}

// id must be present, though it may be null; method must be text; params and jsonrpc count as
// absent when missing or null.
constexpr json::Member<RpcRequest> request_members[] = {
    {"id", json::Presence::Required, read_id},
    json::text<&RpcRequest::method>("method"),
    {"params", json::Presence::NullMeansAbsent, read_params},
    {"jsonrpc", json::Presence::NullMeansAbsent, read_jsonrpc},
};
// The array form holds all four values; params and jsonrpc may be null there but not left out.
constexpr json::RecordForm<RpcRequest> request_form{"RpcRequest", request_members, 4};

} // namespace

Result<RpcRequest> RpcRequest::deserialize(std::string_view text) {
  return json::read_record(text, request_form);
}

void RpcError::serialize(json::Writer& writer) const {
  writer.begin_object();
  writer.key("code").value(code);
  writer.key("message").string(message);
  writer.end_object();
}

std::string RpcResponse::serialize() const {
  json::Writer writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("jsonrpc").string("2.0");
  writer.key("id").value(id);
  // The type allows both or neither, while success_response and error_response each set exactly
  // one.
  if (result)
    writer.key("result").value(*result);
  if (error) {
    writer.key("error");
    error->serialize(writer);
  }
  writer.end_object();
  return std::move(writer).take();
}

std::string success_response(platform::json::Value id, platform::json::Value result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt}.serialize();
}

std::string error_response(platform::json::Value id, std::int32_t code, std::string message) {
  return RpcResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}}.serialize();
}

} // namespace connection
