#pragma once
// Screenshots through the desktop portal (org.freedesktop.portal.Screenshot), for Wayland
// desktops that let no ordinary client copy the screen. Any thread may call; calls take turns.
#include "platform/image/png_read.hpp"
#include "platform/portal/bus.hpp"
#include "platform/portal/options.hpp"
#include "platform/result.hpp"
#include "platform/screens.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::portal {

// The portal's answers other than a picture, in its own terms: it reports how the interaction
// ended, not who ended it (KDE's portal cancels when the user has no Pictures folder).
inline constexpr const char* screenshot_cancelled =
    "screenshot: the desktop portal cancelled the screenshot";
inline constexpr const char* screenshot_failed =
    "screenshot: the desktop portal failed to take the screenshot";

class ScreenshotPortal {
public:
  explicit ScreenshotPortal(std::chrono::milliseconds consent_timeout = default_consent_timeout)
      : consent_timeout_(consent_timeout) {}

  // Asks the portal for a picture of the whole desktop without a dialog of its own and waits for
  // the file it writes. A cancelled or failed request is the error `screenshot_cancelled` or
  // `screenshot_failed`; no answer within the consent time-out is an error that says so.
  Result<std::filesystem::path> request_file();
  // The whole desktop as RGBA pixels; the portal's file is removed, whatever the outcome.
  Result<RgbaImage> take_desktop_picture();

private:
  std::chrono::milliseconds consent_timeout_;
  std::mutex mutex_;
  std::optional<PortalBus> bus_;
};

// Cuts `wanted`, one of `displays`, out of the portal's picture of the whole desktop that holds
// them all. The picture may hold more pixels than logical units (a scaled output makes the portal
// draw the whole desktop at that scale): the ratio comes from the picture's and the desktop's
// widths and heights. A cut within a pixel of the display's own size, which the rounding of
// fractional scales leaves, is made that size.
Result<RgbaImage> cut_display(RgbaImage picture, const std::vector<Display>& displays,
                              const Display& wanted);

} // namespace platform::portal
