#include "lib/shell.hpp"

#include "lib/registration.hpp"
#include "platform/runtime.hpp"

#include <mutex>
#include <optional>

namespace lib {

using platform::desktop::App;
using platform::desktop::ButtonState;
using platform::desktop::MenuEvent;
using platform::desktop::MouseButton;
using platform::desktop::TrayEvent;
using platform::desktop::Window;
using platform::desktop::WindowEvent;

namespace {

void show_and_focus(Window& window) {
  window.show();
  window.set_focus();
}

} // namespace

platform::Result<void> setup(App& app, AppState& state,
                             const std::shared_ptr<connection::AppHandle>& handle) {
  platform::desktop::Tray* tray = app.tray("tray");
  if (!tray)
    return platform::Err{"tray icon not found"};
  if (auto menu = tray->set_menu({
          {.id = "show", .text = "Open Corvane", .enabled = true, .accelerator = ""},
          {.id = "quit", .text = "Quit", .enabled = true, .accelerator = ""},
      });
      !menu.ok())
    return menu;
  app.on_menu_event(on_tray_menu_event);
  app.on_tray_icon_event(on_tray_icon_event);

  std::optional<config::AppConfig> settings;
  {
    std::lock_guard lock(state.config_mutex);
    if (state.config)
      settings = state.config->clone();
  }
  if (settings)
    platform::Runtime::current().spawn(
        startup_connection_task(handle, state, std::move(*settings)));
  return {};
}

void on_tray_menu_event(App& app, const MenuEvent& event) {
  if (event.id == "show") {
    on_activate(app);
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(App& app, const TrayEvent& event) {
  if (event.kind != TrayEvent::Kind::Click || event.button != MouseButton::Left ||
      event.state != ButtonState::Up)
    return;
  Window* window = main_window(app);
  if (!window)
    return;
  if (window->is_visible())
    window->hide();
  else
    show_and_focus(*window);
}

void on_activate(App& app) {
  if (Window* window = main_window(app))
    show_and_focus(*window);
}

void on_window_event(Window& window, WindowEvent& event) {
  if (event.kind() == WindowEvent::Kind::CloseRequested) {
    event.prevent_close();
    window.hide();
  }
}

Window* main_window(App& app) {
  return app.window("main");
}

} // namespace lib
