#pragma once
// The keymap the compositor gives the keyboards of its clients, followed as it changes on a
// connection of our own: what the desktop's keyboard layout can type. Also whether the seat has
// a pointer, without which clients see no pointer events.
#include "platform/result.hpp"

#include <chrono>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace platform::wayland {

using SharedKeymap = std::shared_ptr<xkb_keymap>;

// The seat's current keymap; null while the seat has no keyboard (a compositor without input
// devices announces one only once a virtual keyboard is in use), in which case it waits up to
// `patience` for one. Fails when there is no Wayland display or no seat. Any thread may call.
Result<SharedKeymap> seat_keymap(std::chrono::milliseconds patience);

// Whether the seat has a pointer; while it has none, waits up to `patience` for one (a compositor
// without input devices announces one only once a virtual pointer is in use). Fails when there is
// no Wayland display or no seat. Any thread may call.
Result<bool> seat_has_pointer(std::chrono::milliseconds patience);

} // namespace platform::wayland
