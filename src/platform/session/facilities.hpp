#pragma once
// The desktop facilities of the session this process runs in. Every call looks at the session
// anew (session_kind in kind.hpp), once, and takes each facility from the first of the session's
// backends that the desktop supports. On a Wayland session the X11 backends are never used:
// Xwayland's root window shows none of the desktop and XTest reaches no Wayland window, so where
// no Wayland backend serves, the call fails with a text that says so.
//
// Any thread may call; the backends take turns on their own connections.
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/screens.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace platform {

struct SessionBackends;

// The displays as one call lists them, and their capture. The session, and the backend of each
// facility, are chosen once for the call; each backend renews its kept connection once.
class Screens {
public:
  const std::vector<Display>& displays() const { return displays_; }
  // Captures `display`, one of displays(), into `image` at the size the backend delivers; the
  // pixel storage is reused when it already has that size.
  Result<void> capture_into(const Display& display, RgbaImage& image);

private:
  friend Result<Screens> list_screens();
  Screens(const SessionBackends& backends, std::vector<Display> displays)
      : backends_(&backends), displays_(std::move(displays)) {}

  const SessionBackends* backends_;
  std::vector<Display> displays_;
  bool capture_chosen_ = false;
  std::unique_ptr<ScreenCapture> capture_; // null where the desktop offers none
};

// Lists the displays for a call that may go on to capture them.
Result<Screens> list_screens();
// The displays alone.
Result<std::vector<Display>> list_displays();
// Pointer and keyboard for one job.
Result<std::unique_ptr<InputSession>> open_input();

} // namespace platform
