#pragma once
// Addresses of the relay service ("https://host[:port]/path", "wss://…"), split for connecting.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct Address {
  std::string host;      // for resolving, SNI and the certificate check; no brackets
  std::string port;      // "443" unless given
  std::string authority; // the Host header: host and port as written in the address
  std::string target;    // path and query, "/" when empty
};

// Splits `url`, which must start with `scheme` (e.g. "https://"); nullopt when it cannot be read.
std::optional<Address> parse_address(std::string_view url, std::string_view scheme);

} // namespace platform::net
