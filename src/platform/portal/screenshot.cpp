/*
 * Takes a screenshot of the whole desktop through the portal's Screenshot request and cuts one
 * display out of it. `request_file` holds the mutex, renews the bus and sends a request with no
 * dialog. It then waits until one deadline for the answer, which it turns into either an error or
 * the local path behind the returned URI. `take_desktop_picture` reads that file as RGBA and
 * deletes it. `cut_display` scales the wanted display's logical rectangle into picture pixels,
 * using the ratio of the picture to the bounding area of all displays, and copies out those rows.
 */
#include "platform/portal/screenshot.hpp"

#include "platform/wayland/logical_area.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace platform::portal {
namespace {

// Rounds to the nearest pixel and clamps to [0, limit], so an edge outside the picture lands on
// its border. For example, logical 1280 at ratio 1.5 gives 1920, and -3 gives 0.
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
  // Only a span one pixel too long or too short is snapped. For example, with limit 3840, start
  // 1921, end 3840 and pixels 1920, off is -1, moved is min(1921, 1920) = 1920, and the span
  // becomes [1920, 3840).
  const std::int64_t off = std::int64_t{end} - start - pixels;
  // A display wider than the picture is left as is, which keeps `limit - pixels` from wrapping
  // below zero.
  if (off == 0 || off < -1 || off > 1 || pixels > limit)
    return {start, end};
  // The minimum keeps the snapped span's end at or before `limit`.
  const std::uint32_t moved = std::min(start, limit - pixels);
  return {moved, moved + pixels};
}

// The display's area in the desktop's logical coordinates: its pixel size over its scale factor,
// which may be fractional.
wayland::LogicalArea logical_area(const Display& display) {
  // A zero, negative, NaN or infinite scale counts as 1, so the division always gives finite
  // sizes.
  const double scale =
      std::isfinite(display.scale_factor) && display.scale_factor > 0 ? display.scale_factor : 1.0;
  return wayland::LogicalArea{display.x, display.y,
                              static_cast<std::int32_t>(std::lround(display.width / scale)),
                              static_cast<std::int32_t>(std::lround(display.height / scale))};
}

} // namespace

Result<std::filesystem::path> ScreenshotPortal::request_file() {
  // Concurrent calls take turns here, and the lock also guards `bus_`, which `renew` may replace.
  std::lock_guard lock(mutex_);
  auto renewed = renew(bus_);
  if (!renewed)
    return Err{"screenshot: " + renewed.error()};
  PortalBus& bus = *renewed.value();
  ContextScope scope(bus);
  // One deadline covers the whole request, from sending it until its answer.
  const auto deadline = Clock::now() + consent_timeout_;

  const std::string token = bus.new_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // A non-interactive request asks the portal to take the picture without showing its own dialog.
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
    // Rounds the milliseconds up to whole seconds, so a time-out of 30500 ms reads "31 s".
    return Err{"screenshot: the desktop did not answer the request for a screenshot within " +
               std::to_string((consent_timeout_.count() + 999) / 1000) + " s"};
  }

  const gchar* uri = nullptr;
  // "&s" borrows the string from `results`, which `outcome` keeps alive until this function
  // returns.
  if (!g_variant_lookup(outcome.value().results.get(), "uri", "&s", &uri))
    return Err{"screenshot: the desktop portal answered without a picture"};
  // `g_filename_from_uri` gives null for an address that is not a local file, and its result must
  // be freed with `g_free`.
  gchar* file_name = g_filename_from_uri(uri, nullptr, nullptr);
  if (!file_name)
    return Err{"screenshot: the desktop portal answered with an unreadable address: " +
               std::string(uri)};
  std::filesystem::path path(file_name);
  g_free(file_name);
  return path;
}

Result<RgbaImage> ScreenshotPortal::take_desktop_picture() {
  // On failure there is no file yet, so nothing needs removing.
  const auto file = TRY(request_file());
  auto picture = image::read_png_rgba(file);
  // The portal saved the picture among the user's own (GNOME: the Pictures folder); it was only
  // ever meant for us.
  std::error_code ignored;
  // The file is removed before the read result is checked, and a failed removal is ignored.
  std::filesystem::remove(file, ignored);
  if (!picture)
    return Err{"screenshot: " + picture.error()};
  return picture;
}

Result<RgbaImage> cut_display(RgbaImage picture, const std::vector<Display>& displays,
                              const Display& wanted) {
  std::vector<wayland::LogicalArea> areas;
  for (const auto& display : displays)
    areas.push_back(logical_area(display));
  const wayland::LogicalArea desktop = wayland::bounding_area(areas);
  // This guard keeps both ratios finite and non-zero.
  if (desktop.width <= 0 || desktop.height <= 0 || picture.width == 0 || picture.height == 0)
    return Err{"screenshot: the desktop picture is empty"};
  const wayland::LogicalArea area = logical_area(wanted);
  const double ratio_x = static_cast<double>(picture.width) / desktop.width;
  const double ratio_y = static_cast<double>(picture.height) / desktop.height;
  // The subtraction is done in 64 bits so that two far-apart int32 positions cannot overflow.
  const double from_left = static_cast<double>(std::int64_t{area.x} - desktop.x);
  const double from_top = static_cast<double>(std::int64_t{area.y} - desktop.y);
  const Span columns =
      snapped(scaled(from_left, ratio_x, picture.width),
              scaled(from_left + area.width, ratio_x, picture.width), wanted.width, picture.width);
  const Span rows = snapped(scaled(from_top, ratio_y, picture.height),
                            scaled(from_top + area.height, ratio_y, picture.height), wanted.height,
                            picture.height);
  // A display lying entirely past the picture has both ends clamped to the same edge, which leaves
  // an empty span.
  if (columns.end <= columns.start || rows.end <= rows.start)
    return Err{"screenshot: the display lies outside the desktop picture"};
  // When the display covers the whole picture, the picture is handed back without a copy.
  if (columns.start == 0 && rows.start == 0 && columns.end == picture.width &&
      rows.end == picture.height)
    return picture;

  RgbaImage cut;
  cut.width = columns.end - columns.start;
  cut.height = rows.end - rows.start;
  // Each pixel is 4 RGBA bytes, and the sizes are widened to size_t before they are multiplied.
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
