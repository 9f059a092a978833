#pragma once
// Our desktop application framework over GTK 3 and WebKitGTK: an application built from a
// compiled-in context, with a page-command handler, a set-up step, a window-event hook and the
// tray icon's handlers; windows with embedded pages; the tray icon. The App owns the windows,
// the tray icon and the web context and wires them to its handlers; they know nothing of it.
//
// Main thread only, except where a member says otherwise.
#include "platform/desktop/command.hpp"
#include "platform/desktop/context.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/web_context.hpp"
#include "platform/desktop/window.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

class App {
public:
  // Answers the call (now or later, from any thread) and returns true, or returns false for a
  // command it does not know.
  using InvokeHandler = std::function<bool(CommandCall, App&, Window&)>;
  using SetupHook = std::function<Result<void>(App&)>;
  using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
  using MenuHandler = std::function<void(App&, const MenuEvent&)>;
  using TrayIconHandler = std::function<void(App&, const TrayEvent&)>;
  enum class RunEvent { Ready, Exit };
  using RunEventHook = std::function<void(App&, RunEvent)>;

  // A reference to the App that any thread may keep. Once the App is gone its calls do nothing.
  class Handle {
  public:
    // Any thread. Hands the event to every window's page on the main thread.
    void emit(std::string_view event, const platform::json::Value& payload) const;
    // Any thread. Sets the tooltip of the tray icon `id` on the main thread and returns once it
    // has been set; nullopt removes it. Does nothing when there is no such icon.
    void set_tray_tooltip(std::string_view id, std::optional<std::string_view> text) const;

  private:
    friend class App;
    explicit Handle(std::shared_ptr<App*> app) : app_(std::move(app)) {}
    std::shared_ptr<App*> app_;
  };

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop. When it is ready: creates the configured windows (hidden), runs the
  // set-up step, then reports Ready. Returns the exit code once exit() has ended the loop, or the
  // set-up step's error.
  Result<int> run(RunEventHook on_run_event);

  // Any thread. Ends the event loop; run() then returns `code`.
  void exit(int code);

  Window* window(std::string_view label);
  Tray* tray(std::string_view id);
  void on_menu_event(MenuHandler handler) { menu_handler_ = std::move(handler); }
  void on_tray_icon_event(TrayIconHandler handler) { tray_icon_handler_ = std::move(handler); }

  Handle handle() const { return Handle(self_slot_); }
  const AppContext& context() const { return context_; }

private:
  friend class AppBuilder;
  explicit App(AppContext context);

  WindowHooks window_hooks();
  TrayHooks tray_hooks();
  void remove_window_later(const std::string& label);

  AppContext context_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  WindowEventHook window_event_hook_;
  MenuHandler menu_handler_;
  TrayIconHandler tray_icon_handler_;
  WebContext web_context_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<Tray> tray_;
  std::shared_ptr<App*> self_slot_;
  int exit_code_ = 0;
};

class AppBuilder {
public:
  AppBuilder& invoke_handler(App::InvokeHandler handler);
  AppBuilder& setup(App::SetupHook hook);
  AppBuilder& on_window_event(App::WindowEventHook hook);

  // Main thread, which becomes the layer's main thread. Opens the display and creates the tray
  // icon of the context.
  Result<std::unique_ptr<App>> build(AppContext context);

private:
  App::InvokeHandler invoke_handler_;
  App::SetupHook setup_;
  App::WindowEventHook window_event_hook_;
};

} // namespace platform::desktop
