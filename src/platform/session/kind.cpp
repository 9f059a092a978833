#include "platform/session/kind.hpp"

#include "platform/wayland/display.hpp"

namespace platform {

SessionKind session_kind() {
  if (wayland::display_reached_before() || wayland::display_available())
    return SessionKind::wayland;
  return SessionKind::x11;
}

} // namespace platform
