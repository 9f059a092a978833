#pragma once
// The wlroots backends of the desktop facilities, for compositors that offer applications their
// screen-copy and virtual-input protocols (sway, Hyprland, river, labwc, Wayfire). Each keeps a
// connection of its own while the environment names the same display and the compositor stays;
// the offer renews it, once for the use.
#include "platform/capture.hpp"
#include "platform/input.hpp"

#include <memory>

namespace platform::wlroots {

// Capture of an output's pixels through the screen-copy protocol into shared memory.
Result<std::unique_ptr<ScreenCapture>> offer_screencopy();
// The virtual pointer and the virtual keyboard; offered when either is. A session holds the kept
// connection until it is closed: sessions take turns.
Result<std::unique_ptr<InputSession>> offer_virtual_input();

} // namespace platform::wlroots
