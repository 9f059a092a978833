// Relay frames: the request reader, then the handler for every method that runs no tool. A reply
// must be one JSON object that reads back.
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
  connection::SessionEnabled session;
  std::string reply = runtime.block_on(
      connection::handle_request(std::move(request).value(), app, settings, session));
  auto read_back = platform::json::read(reply);
  if (!read_back.ok() || !read_back.value().is_object())
    std::abort();
  return 0;
}
