#pragma once
// The desktop portal as a backend of the session's facilities: for Wayland desktops that offer
// applications no wlroots screen copy or virtual input devices (GNOME, KDE Plasma), the
// Screenshot and RemoteDesktop portals, each offered when the portal on the session bus has it.
#include "platform/capture.hpp"
#include "platform/input.hpp"

namespace platform::portal {

Result<ScreenCapture*> offer_screenshot_portal();
Result<InputFacility*> offer_remote_desktop_portal();

} // namespace platform::portal
