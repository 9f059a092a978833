#include "platform/opener.hpp"

#include <gio/gio.h>
#include <string>

namespace platform {

Result<void> open_url(std::string_view url) {
  GError* error = nullptr;
  const std::string address(url);
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error))
    return {};
  std::string text = error ? error->message : "no application opens " + address;
  g_clear_error(&error);
  return Err{std::move(text)};
}

} // namespace platform
