#pragma once
// The tray icon. Main thread only. One implementation per tray protocol sits behind this
// interface: a StatusNotifierItem on D-Bus, and the XEmbed system tray.
#include "platform/desktop/context.hpp"
#include "platform/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator; // empty: none
};

struct MenuEvent {
  std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;
  int x = 0; // pointer position, as the tray host reports it
  int y = 0;
  MouseButton button = MouseButton::Left; // clicks only
  ButtonState state = ButtonState::Up;    // clicks only
};

// What a tray icon hands to its owner, on the main thread.
struct TrayHooks {
  std::function<void(const TrayEvent&)> icon_event;
  std::function<void(const MenuEvent&)> menu_event;
};

class Tray {
public:
  virtual ~Tray() = default;

  virtual const std::string& id() const = 0;
  // Replaces the menu; choosing an item reaches the menu hook.
  virtual Result<void> set_menu(const std::vector<MenuItem>& items) = 0;
  // nullopt removes the tooltip.
  virtual void set_tooltip(std::optional<std::string_view> text) = 0;
  // Sends what is still queued for the tray host (replies to its last calls among them); the
  // event loop has ended and the process is about to.
  virtual void flush() = 0;
};

// The tray icon of the configuration, of the kind this session's tray host shows: a
// StatusNotifierItem when a StatusNotifierWatcher is on the session bus or the display is not X11
// (it registers once a watcher appears), else an XEmbed icon (it embeds once a tray manager
// appears). An error only when neither kind can be made.
Result<std::unique_ptr<Tray>> make_tray(const TrayConfig& config, const Picture& picture,
                                        TrayHooks hooks);

} // namespace platform::desktop
