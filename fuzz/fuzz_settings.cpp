// The settings file reader. A record that reads must write a pretty form that reads back as the
// same record, and a compact form that is valid JSON.
#include "config/app_config.hpp"
#include "platform/json.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = config::AppConfig::parse({reinterpret_cast<const char*>(data), size});
  if (!record.ok())
    return 0;
  auto again = config::AppConfig::parse(record.value().pretty());
  if (!again.ok() || !(again.value() == record.value()))
    std::abort();
  if (!platform::json::read(record.value().serialize()).ok())
    std::abort();
  return 0;
}
