// The settings file reader. A record that reads must write a pretty form and a compact form that
// both read back as the same record.
#include "config/app_config.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = config::AppConfig::parse({reinterpret_cast<const char*>(data), size});
  if (!record.ok())
    return 0;
  for (const std::string& text : {record.value().pretty(), record.value().serialize()}) {
    auto again = config::AppConfig::parse(text);
    if (!again.ok() || !(again.value() == record.value()))
      std::abort();
  }
  return 0;
}
