#pragma once
// Our desktop application framework over GTK 3 and WebKitGTK: an application built from a
// compiled-in context, with managed state, a page-command handler, a set-up step, a window-event
// hook and a menu handler; windows with embedded pages; the tray icon.
//
// Main thread only, except where a member says otherwise.
#include "connection/app_handle.hpp"
#include "platform/desktop/command.hpp"
#include "platform/desktop/context.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/window.hpp"
#include "platform/result.hpp"

#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace platform::desktop {

class App {
public:
  // Answers the call (now or later, from any thread) and returns true, or returns false for a
  // command it does not know.
  using InvokeHandler = std::function<bool(CommandCall, App&, Window&)>;
  using SetupHook = std::function<Result<void>(App&)>;
  using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
  using MenuHandler = std::function<void(App&, const MenuEvent&)>;
  enum class RunEvent { Ready, Exit };
  using RunEventHook = std::function<void(App&, RunEvent)>;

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

  template <class T> T& state() {
    const auto found = states_.find(typeid(T));
    assert(found != states_.end());
    return *static_cast<T*>(found->second);
  }

  // What the relay bridge uses: page events to every window, and the tray tooltip. Any thread
  // may use the handle; it outlives the App harmlessly (calls then do nothing).
  const std::shared_ptr<connection::AppHandle>& handle() const { return handle_; }

  const AppContext& context() const { return context_; }

  // The address of an embedded file is this followed by its path.
  static std::string scheme_base();

  // For the windows and the tray icon.
  WebKitWebContext* web_context();
  void dispatch_menu_event(const MenuEvent& event);
  void dispatch_window_event(Window& window, WindowEvent& event);
  bool dispatch_command(const CommandCall& call, Window& window);
  void remove_window(const std::string& label);

private:
  friend class AppBuilder;
  explicit App(AppContext context);

  AppContext context_;
  std::unordered_map<std::type_index, void*> states_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  WindowEventHook window_event_hook_;
  MenuHandler menu_handler_;
  std::unique_ptr<Tray> tray_;
  std::vector<std::unique_ptr<Window>> windows_;
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<App*> self_slot_;
  std::shared_ptr<connection::AppHandle> handle_;
  int exit_code_ = 0;
};

class AppBuilder {
public:
  // The state must outlive the App; handlers reach it through App::state<T>().
  template <class T> AppBuilder& manage(T& state) {
    states_[typeid(T)] = &state;
    return *this;
  }
  AppBuilder& invoke_handler(App::InvokeHandler handler);
  AppBuilder& setup(App::SetupHook hook);
  AppBuilder& on_window_event(App::WindowEventHook hook);

  // Main thread, which becomes the layer's main thread. Opens the display and creates the tray
  // icon of the context.
  Result<std::unique_ptr<App>> build(AppContext context);

private:
  std::unordered_map<std::type_index, void*> states_;
  App::InvokeHandler invoke_handler_;
  App::SetupHook setup_;
  App::WindowEventHook window_event_hook_;
};

} // namespace platform::desktop
