#pragma once
// The desktop portal as a backend of the session's facilities: for Wayland desktops that offer
// applications no wlroots screen copy or virtual input devices (GNOME, KDE Plasma), the
// Screenshot and RemoteDesktop portals, each offered when the portal on the session bus has it.
#include "platform/capture.hpp"
#include "platform/input.hpp"

#include <memory>

namespace platform::portal {

// Cuts the display out of the portal's picture of the whole desktop that the listed displays
// make up.
Result<std::unique_ptr<ScreenCapture>> offer_screenshot_portal();
// A view of the one RemoteDesktop session that lives as long as the program; its first use
// starts it, which may ask the user.
Result<std::unique_ptr<InputSession>> offer_remote_desktop_portal();

} // namespace platform::portal
