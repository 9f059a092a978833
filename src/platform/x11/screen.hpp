#pragma once
// Screen listing and capture on X11 (XRandR monitors, MIT-SHM capture). Any thread may call;
// calls take turns. The connection to the X server and the shared memory of the last capture are
// kept from call to call, while $DISPLAY and the captured size stay the same; the displays are
// asked for afresh every time.
#include "platform/result.hpp"

#include <cstdint>
#include <vector>

namespace platform {

struct Display {
  std::uint32_t id;
  std::int32_t x;
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
  float scale_factor;
  bool is_primary;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels; // row by row from the top, 4 bytes per pixel
};

Result<std::vector<Display>> list_displays();
// Captures the display into `image`, whose pixel storage is reused when it already has the size.
Result<void> capture_display_into(const Display& display, RgbaImage& image);

} // namespace platform
