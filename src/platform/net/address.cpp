#include "platform/net/address.hpp"

namespace platform::net {

std::optional<Address> parse_address(std::string_view url, std::string_view scheme) {
  if (!url.starts_with(scheme))
    return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto path_start = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, path_start);

  Address address;
  address.authority = std::string(authority);
  address.port = "443";
  address.target = path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
  if (address.target.front() != '/')
    address.target.insert(0, "/");

  std::string_view host = authority;
  std::string_view after_host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    after_host = authority.substr(colon);
  }
  if (!after_host.empty()) {
    if (after_host.front() != ':' || after_host.size() == 1)
      return std::nullopt;
    address.port = std::string(after_host.substr(1));
  }
  if (host.empty())
    return std::nullopt;
  address.host = std::string(host);
  return address;
}

} // namespace platform::net
