#pragma once
// The relay service's address, compiled in (the CMake cache option CORVANE_RELAY_URL).
#include <string>
#include <string_view>

namespace config {

// HTTPS base address: scheme and host (and a port, for a relay stand-in), no trailing slash.
inline constexpr std::string_view relay_https_base = CORVANE_RELAY_URL;

// The same host as a WSS base address: "wss://" and what follows "https://".
inline std::string relay_wss_base() {
  return "wss://" + std::string(relay_https_base.substr(relay_https_base.find("://") + 3));
}

} // namespace config
