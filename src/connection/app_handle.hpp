#pragma once
// What the relay bridge needs of the running application: page events and the tray tooltip.
// The desktop layer implements it; tests pass a recording one.
#include "platform/json.hpp"

#include <string_view>

namespace connection {

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Any thread. Hands the event to every window's page; a failure is ignored.
  virtual void emit(std::string_view event, const platform::json::Value& payload) = 0;

  // Any thread but the main one. Sets the tooltip of the tray icon `tray` on the main thread and
  // returns once it has been set; does nothing when there is no tray icon.
  virtual void set_tray_tooltip(std::string_view text) = 0;
};

} // namespace connection
