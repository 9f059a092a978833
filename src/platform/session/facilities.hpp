#pragma once
// The desktop facilities of the session this process runs in. Every call looks at the session
// anew (session_kind in kind.hpp); within a session each facility comes from the first of its
// backends that the desktop supports. On a Wayland session the X11 backends are never used:
// Xwayland's root window shows none of the desktop and XTest reaches no Wayland window, so where
// no Wayland backend serves, the call fails with a text that says so.
//
// Any thread may call; the backends take turns on their own connections.
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/screens.hpp"

#include <memory>
#include <vector>

namespace platform {

Result<std::vector<Display>> list_displays();
Result<void> capture_display_into(const Display& display, RgbaImage& image);
Result<std::unique_ptr<InputSession>> open_input();

} // namespace platform
