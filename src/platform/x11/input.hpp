#pragma once
// Pointer and keyboard simulation through the XTest extension.
//
// An InputSession holds its own X connection: use it from one thread at a time, and open one per
// job rather than keeping it, so that every call sees the current keyboard layout.
#include "platform/result.hpp"
#include "platform/x11/connection.hpp"

#include <cstdint>
#include <string_view>

namespace platform {

enum class MouseButton { left, middle, right };

class InputSession {
public:
  static Result<InputSession> open();

  // Moves the pointer to (x, y) on the default screen; the server keeps it within the screen.
  Result<void> move_pointer(std::int32_t x, std::int32_t y);
  // Presses and releases the button.
  Result<void> click(MouseButton button);
  // Types UTF-8 text, any character included: one the keyboard layout lacks is lent a spare key
  // for the moment it is typed.
  Result<void> type_text(std::string_view text);

private:
  explicit InputSession(x11::Connection connection) : connection_(std::move(connection)) {}

  x11::Connection connection_;
};

} // namespace platform
