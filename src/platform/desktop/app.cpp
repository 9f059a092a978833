#include "platform/desktop/app.hpp"

#include "platform/desktop/main_thread.hpp"

#include <algorithm>
#include <future>
#include <gtk/gtk.h>

namespace platform::desktop {

// The slot is only read and cleared on the main thread, so a job queued by another thread finds
// either the App or nothing, never a dangling App.
void App::Handle::emit(std::string_view event, const platform::json::Value& payload) const {
  post_to_main(
      [app = app_, event = std::string(event), payload = platform::json::write_compact(payload)] {
        if (*app == nullptr)
          return;
        // A window may go away while the event is delivered; walk the configured labels.
        for (const auto& config : (*app)->context().windows)
          if (Window* window = (*app)->window(config.label))
            window->emit(event, payload);
      });
}

void App::Handle::set_tray_tooltip(std::string_view id,
                                   std::optional<std::string_view> text) const {
  auto set = [app = app_, id = std::string(id),
              text = text ? std::optional<std::string>(*text) : std::nullopt] {
    if (*app == nullptr)
      return;
    if (Tray* tray = (*app)->tray(id))
      tray->set_tooltip(text);
  };
  if (on_main_thread()) {
    set();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_main([set = std::move(set), done] {
    set();
    done->set_value();
  });
  finished.wait();
}

App::App(AppContext context)
    : context_(std::move(context)), web_context_(context_.files),
      self_slot_(std::make_shared<App*>(this)) {}

App::~App() {
  // Jobs still queued for the main thread then find no App.
  *self_slot_ = nullptr;
  windows_.clear();
  tray_.reset();
}

WindowHooks App::window_hooks() {
  return {
      .command =
          [this](CommandCall call, Window& window) {
            return invoke_handler_ && invoke_handler_(std::move(call), *this, window);
          },
      .event =
          [this](Window& window, WindowEvent& event) {
            if (window_event_hook_)
              window_event_hook_(window, event);
          },
      .closed = [this](Window& window) { remove_window_later(window.label()); },
  };
}

TrayHooks App::tray_hooks() {
  return {
      .icon_event =
          [this](const TrayEvent& event) {
            if (tray_icon_handler_)
              tray_icon_handler_(*this, event);
          },
      .menu_event =
          [this](const MenuEvent& event) {
            if (menu_handler_)
              menu_handler_(*this, event);
          },
  };
}

// Destroyed from the loop, once the signal that closed the window is over.
void App::remove_window_later(const std::string& label) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::pair<std::shared_ptr<App*>, std::string>> closing(
            static_cast<std::pair<std::shared_ptr<App*>, std::string>*>(data));
        if (App* app = *closing->first)
          std::erase_if(app->windows_,
                        [&](const auto& window) { return window->label() == closing->second; });
        return G_SOURCE_REMOVE;
      },
      new std::pair<std::shared_ptr<App*>, std::string>(self_slot_, label), nullptr);
}

Result<int> App::run(RunEventHook on_run_event) {
  std::optional<std::string> setup_error;
  struct Start {
    App* app;
    RunEventHook* hook;
    std::optional<std::string>* setup_error;
  } start{this, &on_run_event, &setup_error};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& start = *static_cast<Start*>(data);
        App& app = *start.app;
        for (const auto& config : app.context_.windows) {
          auto window =
              std::make_unique<Window>(config, app.context_.grant, app.context_.window_icon,
                                       app.web_context_, app.window_hooks());
          if (config.visible)
            window->show();
          app.windows_.push_back(std::move(window));
        }
        if (app.setup_) {
          if (auto result = app.setup_(app); !result.ok()) {
            *start.setup_error = result.error();
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        if (*start.hook)
          (*start.hook)(app, RunEvent::Ready);
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  gtk_main();
  if (tray_)
    tray_->flush();
  if (setup_error)
    return Err{*setup_error};
  if (on_run_event)
    on_run_event(*this, RunEvent::Exit);
  return exit_code_;
}

void App::exit(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    if (gtk_main_level() > 0)
      gtk_main_quit();
  });
}

Window* App::window(std::string_view label) {
  for (const auto& window : windows_)
    if (window->label() == label)
      return window.get();
  return nullptr;
}

Tray* App::tray(std::string_view id) {
  return tray_ && tray_->id() == id ? tray_.get() : nullptr;
}

AppBuilder& AppBuilder::invoke_handler(App::InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(App::SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(App::WindowEventHook hook) {
  window_event_hook_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
  mark_main_thread();
  // Nothing here draws with GL, and the web views render in software anyway. Without this GDK
  // probes GLX while opening the display, which maps the GL driver (and its LLVM) into the process
  // for good, and WebKit then also sets up EGL in its web process. A user's own setting wins.
  g_setenv("GDK_GL", "disable", FALSE);
  // The web views render in software (their hardware acceleration policy), yet WebKit checks for
  // its DMA-BUF renderer whatever the policy: that sets up EGL in this process and then asks GDK
  // for a GL context, which fails with a warning. Without the renderer it does neither.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // GDK picks the session's own backend: Wayland when WAYLAND_DISPLAY names a compositor, else X11.
  if (!gtk_init_check(nullptr, nullptr))
    return Err{"failed to initialize GTK: cannot open the display"};
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  std::unique_ptr<App> app(new App(std::move(context)));
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);
  app->window_event_hook_ = std::move(window_event_hook_);
  app->tray_ = TRY(make_tray(app->context_.tray, app->context_.tray_picture, app->tray_hooks()));
  return app;
}

} // namespace platform::desktop
