#include "platform/portal/screenshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace platform::portal {
namespace {

std::uint32_t scaled(double logical, double ratio, std::uint32_t limit) {
  const double pixels = std::round(logical * ratio);
  return static_cast<std::uint32_t>(std::clamp(pixels, 0.0, static_cast<double>(limit)));
}

// Pixels [start, end) of the picture along one axis.
struct Span {
  std::uint32_t start, end;
};

// A display drawn at the picture's scale covers exactly its own pixel size, but its logical size
// and position are whole units that a fractional scale had to round: a span within a pixel of
// that size is given that size, inside the picture.
Span snapped(std::uint32_t start, std::uint32_t end, std::uint32_t pixels, std::uint32_t limit) {
  const std::int64_t off = std::int64_t{end} - start - pixels;
  if (off == 0 || off < -1 || off > 1 || pixels > limit)
    return {start, end};
  const std::uint32_t moved = std::min(start, limit - pixels);
  return {moved, moved + pixels};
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
  switch (outcome.value().answer) {
  case Answer::granted:
    break;
  case Answer::cancelled:
    return Err{screenshot_cancelled};
  case Answer::failed:
    return Err{screenshot_failed};
  case Answer::no_answer:
    return Err{"screenshot: the desktop did not answer the request for a screenshot within " +
               std::to_string((consent_timeout_.count() + 999) / 1000) + " s"};
  }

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

LogicalArea logical_area(const Display& display) {
  const double scale =
      std::isfinite(display.scale_factor) && display.scale_factor > 0 ? display.scale_factor : 1.0;
  return LogicalArea{display.x, display.y,
                     static_cast<std::uint32_t>(std::lround(display.width / scale)),
                     static_cast<std::uint32_t>(std::lround(display.height / scale))};
}

Result<RgbaImage> cut_display(RgbaImage picture, const std::vector<Display>& displays,
                              const Display& wanted) {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& display : displays) {
    const LogicalArea area = logical_area(display);
    left = std::min<std::int64_t>(left, area.x);
    top = std::min<std::int64_t>(top, area.y);
    right = std::max<std::int64_t>(right, std::int64_t{area.x} + area.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{area.y} + area.height);
  }
  if (displays.empty() || right <= left || bottom <= top || picture.width == 0 ||
      picture.height == 0)
    return Err{"screenshot: the desktop picture is empty"};
  const LogicalArea area = logical_area(wanted);
  const double ratio_x = static_cast<double>(picture.width) / static_cast<double>(right - left);
  const double ratio_y = static_cast<double>(picture.height) / static_cast<double>(bottom - top);
  const double from_left = static_cast<double>(area.x - left);
  const double from_top = static_cast<double>(area.y - top);
  const Span columns =
      snapped(scaled(from_left, ratio_x, picture.width),
              scaled(from_left + area.width, ratio_x, picture.width), wanted.width, picture.width);
  const Span rows = snapped(scaled(from_top, ratio_y, picture.height),
                            scaled(from_top + area.height, ratio_y, picture.height), wanted.height,
                            picture.height);
  if (columns.end <= columns.start || rows.end <= rows.start)
    return Err{"screenshot: the display lies outside the desktop picture"};
  if (columns.start == 0 && rows.start == 0 && columns.end == picture.width &&
      rows.end == picture.height)
    return picture;

  RgbaImage cut;
  cut.width = columns.end - columns.start;
  cut.height = rows.end - rows.start;
  cut.pixels.resize(std::size_t{cut.width} * cut.height * 4);
  const std::size_t row_bytes = std::size_t{cut.width} * 4;
  for (std::uint32_t row = 0; row < cut.height; ++row)
    std::memcpy(cut.pixels.data() + row * row_bytes,
                picture.pixels.data() +
                    (std::size_t{rows.start + row} * picture.width + columns.start) * 4,
                row_bytes);
  return cut;
}

} // namespace platform::portal
