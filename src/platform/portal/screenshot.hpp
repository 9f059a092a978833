#pragma once
// Screenshots through the desktop portal (org.freedesktop.portal.Screenshot), for Wayland
// desktops that let no ordinary client copy the screen. Any thread may call; calls take turns.
#include "platform/image/png_read.hpp"
#include "platform/portal/bus.hpp"
#include "platform/portal/options.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace platform::portal {

inline constexpr const char* screenshot_refused =
    "screenshot: the desktop did not allow the screenshot";

// A rectangle in the desktop's logical coordinates.
struct LogicalArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ScreenshotPortal {
public:
  explicit ScreenshotPortal(std::chrono::milliseconds consent_timeout = default_consent_timeout)
      : consent_timeout_(consent_timeout) {}

  // Asks the portal for a picture of the whole desktop without a dialog of its own and waits for
  // the file it writes. A refusal, or no answer within the consent time-out, is the error
  // `screenshot_refused`.
  Result<std::filesystem::path> request_file();
  // The whole desktop as RGBA pixels; the portal's file is removed, whatever the outcome.
  Result<RgbaImage> take_desktop_picture();

private:
  std::chrono::milliseconds consent_timeout_;
  std::mutex mutex_;
  std::optional<PortalBus> bus_;
};

// Cuts `wanted` out of a picture of the whole desktop, whose logical extent is `desktop`. The
// picture may hold more pixels than logical units (a scaled output makes the portal draw the whole
// desktop at that scale): the ratio comes from the picture's and the desktop's widths and heights.
Result<RgbaImage> crop_desktop_picture(RgbaImage picture, const LogicalArea& desktop,
                                       const LogicalArea& wanted);

} // namespace platform::portal
