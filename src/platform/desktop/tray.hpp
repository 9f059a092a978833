#pragma once
// The tray icon. Main thread only. One implementation per tray protocol sits behind this
// interface; the first is the XEmbed system tray.
#include "platform/desktop/context.hpp"
#include "platform/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

class App;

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
  int x = 0; // pointer position on the screen
  int y = 0;
  MouseButton button = MouseButton::Left; // clicks only
  ButtonState state = ButtonState::Up;    // clicks only
};

class Tray {
public:
  using IconHandler = std::function<void(Tray&, const TrayEvent&)>;

  virtual ~Tray() = default;

  virtual const std::string& id() const = 0;
  virtual App& app() = 0;

  // Replaces the menu; choosing an item reaches the application's menu handler.
  virtual Result<void> set_menu(const std::vector<MenuItem>& items) = 0;
  virtual void on_icon_event(IconHandler handler) = 0;
  // nullopt removes the tooltip.
  virtual void set_tooltip(std::optional<std::string_view> text) = 0;
};

// The tray icon of the configuration, on the XEmbed system tray.
Result<std::unique_ptr<Tray>> make_tray(App& app, const TrayConfig& config, const Picture& picture);

} // namespace platform::desktop
