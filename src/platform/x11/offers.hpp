#pragma once
// The X11 backends of the desktop facilities, offered on every X display: the monitors (XRandR),
// their capture (MIT-SHM) and pointer and keyboard (XTest).
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/screens.hpp"

#include <memory>

namespace platform::x11 {

// Listing and capture take turns, request by request, on one kept connection to the X server,
// which also keeps the shared memory of the last capture, while $DISPLAY and the captured size
// stay the same; the displays are asked for afresh every time.
Result<std::unique_ptr<ScreenList>> offer_screens();
Result<std::unique_ptr<ScreenCapture>> offer_capture();
// Every job holds an X connection of its own, so that every job sees the current keyboard layout.
Result<std::unique_ptr<InputSession>> offer_input();

} // namespace platform::x11
