#pragma once
// The displays of a Wayland desktop, whatever serves its other facilities: the outputs (wl_output,
// with xdg-output for their place on the desktop) on a connection of their own, kept while the
// environment names the same display and the compositor stays.
#include "platform/screens.hpp"

#include <memory>

namespace platform::wayland {

// Offered on every Wayland display. The offer renews the kept connection, and the use lists the
// outputs as that found them.
Result<std::unique_ptr<ScreenList>> offer_outputs();

} // namespace platform::wayland
