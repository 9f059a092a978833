#pragma once
// The Wayland backends of the desktop facilities, each on a connection of its own that it keeps
// while the environment names the same display and the compositor stays.
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/screens.hpp"

namespace platform::wayland {

// The outputs (wl_output with xdg-output). Offered on every Wayland display.
Result<ScreenList*> offer_outputs();
// Capture through the wlroots screen-copy protocol into shared memory.
Result<ScreenCapture*> offer_screencopy();
// The wlroots virtual pointer and the virtual keyboard; offered when either is.
Result<InputFacility*> offer_virtual_input();

} // namespace platform::wayland
