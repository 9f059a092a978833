// The registration reply reader.
#include "config/app_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = config::RegisterResponse::from_json({reinterpret_cast<const char*>(data), size});
  (void)reply;
  return 0;
}
