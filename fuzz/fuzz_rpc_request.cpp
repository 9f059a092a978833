// Relay frames: the request reader, then the handler for every method that runs no tool. The reply
// must read as a JSON-RPC response to the request: "jsonrpc" "2.0", the request's id, then exactly
// one of result and error.
#include "config/app_config.hpp"
#include "connection/handler.hpp"
#include "connection/rpc.hpp"
#include "platform/runtime.hpp"

#include <cstdlib>
#include <string_view>

namespace {

class SilentApp : public connection::AppHandle {
public:
  void emit(std::string_view, const platform::json::Value&) override {}
  void set_tray_tooltip(std::string_view) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::Runtime runtime(1, 1);
  static SilentApp app;
  static const config::AppConfig settings{};

  auto request = connection::RpcRequest::deserialize({reinterpret_cast<const char*>(data), size});
  if (!request.ok() || request.value().method == "tools/call")
    return 0;
  const platform::json::Value id = request.value().id;
  connection::SessionEnabled session;
  std::string reply = runtime.block_on(
      connection::handle_request(std::move(request).value(), app, settings, session));
  auto read_back = platform::json::read(reply);
  if (!read_back.ok() || !read_back.value().is_object())
    std::abort();
  const auto& members = platform::json::members(read_back.value());
  if (members.size() != 3 || members[0].first != "jsonrpc" || members[0].second != "2.0" ||
      members[1].first != "id" || platform::json::to_value(members[1].second) != id ||
      (members[2].first != "result" && members[2].first != "error"))
    std::abort();
  return 0;
}
