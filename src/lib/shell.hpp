#pragma once
// The set-up step, the tray icon's handlers, the activation handler and the window-event hook.
// Main thread only.
#include "connection/app_handle.hpp"
#include "lib/app_state.hpp"
#include "platform/desktop/app.hpp"
#include "platform/result.hpp"

#include <memory>

namespace lib {

// Gives the tray icon its menu and handlers and, when settings were loaded, starts the connection
// task on the runtime (which waits 500 ms itself) with `handle`.
platform::Result<void> setup(platform::desktop::App& app, AppState& state,
                             const std::shared_ptr<connection::AppHandle>& handle);

void on_tray_menu_event(platform::desktop::App& app, const platform::desktop::MenuEvent& event);
void on_tray_icon_event(platform::desktop::App& app, const platform::desktop::TrayEvent& event);

// An activation request from a later start: opens the window as "Open Corvane" does.
void on_activate(platform::desktop::App& app);

// A close request only hides the window.
void on_window_event(platform::desktop::Window& window, platform::desktop::WindowEvent& event);

// The window `main` with its page, or nullptr.
platform::desktop::Window* main_window(platform::desktop::App& app);

} // namespace lib
