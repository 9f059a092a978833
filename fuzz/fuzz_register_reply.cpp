// The registration reply reader. A reply that reads must write a form that reads back as the same
// reply.
#include "config/app_config.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = config::RegisterResponse::from_json({reinterpret_cast<const char*>(data), size});
  if (!reply.ok())
    return 0;
  auto again = config::RegisterResponse::from_json(reply.value().serialize());
  if (!again.ok() || !(again.value() == reply.value()))
    std::abort();
  return 0;
}
