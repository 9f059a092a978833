#include "platform/portal/screenshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

namespace platform::portal {
namespace {

std::uint32_t scaled(double logical, double ratio, std::uint32_t limit) {
  const double pixels = std::round(logical * ratio);
  return static_cast<std::uint32_t>(std::clamp(pixels, 0.0, static_cast<double>(limit)));
}

} // namespace

Result<std::filesystem::path> ScreenshotPortal::request_file() {
  std::lock_guard lock(mutex_);
  // A bus that went away (the session ended and a new one began) is connected to afresh.
  if (bus_ && g_dbus_connection_is_closed(bus_->connection())) {
    bus_.reset();
  }
  if (!bus_) {
    auto connected = PortalBus::connect();
    if (!connected)
      return Err{"screenshot: " + connected.error()};
    bus_.emplace(std::move(connected).value());
  }
  PortalBus& bus = *bus_;
  ContextScope scope(bus);
  const auto deadline = Clock::now() + consent_timeout_;

  const std::string token = bus.new_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  auto outcome = request(bus, "org.freedesktop.portal.Screenshot", "Screenshot",
                         g_variant_new("(sa{sv})", "", &options), token, deadline);
  if (!outcome)
    return Err{"screenshot: " + outcome.error()};
  if (outcome.value().answer != Answer::granted)
    return Err{screenshot_refused};

  const gchar* uri = nullptr;
  if (!g_variant_lookup(outcome.value().results.get(), "uri", "&s", &uri))
    return Err{"screenshot: the desktop portal answered without a picture"};
  gchar* file_name = g_filename_from_uri(uri, nullptr, nullptr);
  if (!file_name)
    return Err{"screenshot: the desktop portal answered with an unreadable address: " +
               std::string(uri)};
  std::filesystem::path path(file_name);
  g_free(file_name);
  return path;
}

Result<RgbaImage> ScreenshotPortal::take_desktop_picture() {
  const auto file = TRY(request_file());
  auto picture = image::read_png_rgba(file);
  // The portal saved the picture among the user's own (GNOME: the Pictures folder); it was only
  // ever meant for us.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (!picture)
    return Err{"screenshot: " + picture.error()};
  return picture;
}

Result<RgbaImage> crop_desktop_picture(RgbaImage picture, const LogicalArea& desktop,
                                       const LogicalArea& wanted) {
  if (desktop.width == 0 || desktop.height == 0 || picture.width == 0 || picture.height == 0)
    return Err{"screenshot: the desktop picture is empty"};
  const double ratio_x = static_cast<double>(picture.width) / desktop.width;
  const double ratio_y = static_cast<double>(picture.height) / desktop.height;
  const double left = static_cast<double>(wanted.x) - desktop.x;
  const double top = static_cast<double>(wanted.y) - desktop.y;
  const std::uint32_t x0 = scaled(left, ratio_x, picture.width);
  const std::uint32_t y0 = scaled(top, ratio_y, picture.height);
  const std::uint32_t x1 = scaled(left + wanted.width, ratio_x, picture.width);
  const std::uint32_t y1 = scaled(top + wanted.height, ratio_y, picture.height);
  if (x1 <= x0 || y1 <= y0)
    return Err{"screenshot: the display lies outside the desktop picture"};
  if (x0 == 0 && y0 == 0 && x1 == picture.width && y1 == picture.height)
    return picture;

  RgbaImage cut;
  cut.width = x1 - x0;
  cut.height = y1 - y0;
  cut.pixels.resize(std::size_t{cut.width} * cut.height * 4);
  const std::size_t row_bytes = std::size_t{cut.width} * 4;
  for (std::uint32_t row = 0; row < cut.height; ++row)
    std::memcpy(cut.pixels.data() + row * row_bytes,
                picture.pixels.data() + (std::size_t{y0 + row} * picture.width + x0) * 4,
                row_bytes);
  return cut;
}

} // namespace platform::portal
