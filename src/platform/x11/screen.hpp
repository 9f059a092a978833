#pragma once
// Screen listing (XRandR monitors) and capture (MIT-SHM) on X11. Any thread may call; calls take
// turns. The connection to the X server and the shared memory of the last capture are kept from
// call to call, while $DISPLAY and the captured size stay the same; the displays are asked for
// afresh every time.
#include "platform/capture.hpp"
#include "platform/screens.hpp"

namespace platform::x11 {

ScreenList& screen_list();
ScreenCapture& screen_capture();

} // namespace platform::x11
