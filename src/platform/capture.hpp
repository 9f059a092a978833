#pragma once
// Capture of one display's pixels, whatever windowing system serves the desktop.
#include "platform/result.hpp"
#include "platform/screens.hpp"

#include <cstdint>
#include <vector>

namespace platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels; // row by row from the top, 4 bytes per pixel
};

// The failure on a desktop that lets no application capture its screen.
inline constexpr const char* no_screen_capture =
    "screenshot: this desktop offers no screen capture to applications";

// One call's use of a backend (see session/offer.hpp).
class ScreenCapture {
public:
  virtual ~ScreenCapture() = default;
  // Captures `display`, one of `displays` as the same call listed them, into `image` at the size
  // the backend delivers; the pixel storage is reused when it already has that size.
  virtual Result<void> capture_into(const std::vector<Display>& displays, const Display& display,
                                    RgbaImage& image) = 0;
};

} // namespace platform
