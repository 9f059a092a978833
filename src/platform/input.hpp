#pragma once
// Pointer and keyboard simulation, whatever windowing system serves the desktop.
#include "platform/result.hpp"

#include <cstdint>
#include <string_view>

namespace platform {

enum class MouseButton { left, middle, right };

// The failures on a desktop that lets no application drive its pointer or its keyboard.
inline constexpr const char* no_pointer_control =
    "mouse: this desktop offers no pointer control to applications";
inline constexpr const char* no_keyboard_control =
    "keyboard: this desktop offers no keyboard control to applications";

// One job's use of a backend (see session/offer.hpp): use it from one thread, and close it
// (destroy it) when the job is done.
class InputSession {
public:
  virtual ~InputSession() = default;
  // Moves the pointer to (x, y) on the desktop; the backend keeps it on the desktop.
  virtual Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  // Presses and releases the button.
  virtual Result<void> click(MouseButton button) = 0;
  // Types UTF-8 text, any character included.
  virtual Result<void> type_text(std::string_view text) = 0;
};

} // namespace platform
