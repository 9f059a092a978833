#include "platform/desktop/app.hpp"

#include "platform/desktop/embedded.hpp"
#include "platform/desktop/main_thread.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <future>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::desktop {
namespace {

constexpr const char* scheme = "corvane";

// Reaches the App through a slot that the App clears when it goes, so that late calls from
// other threads find nothing instead of a dangling App. The slot is only read and cleared on
// the main thread.
class DesktopAppHandle final : public connection::AppHandle {
public:
  explicit DesktopAppHandle(std::shared_ptr<App*> app) : app_(std::move(app)) {}

  void emit(std::string_view event, const platform::json::Value& payload) override {
    post_to_main(
        [app = app_, event = std::string(event), payload = platform::json::write_compact(payload)] {
          if (*app == nullptr)
            return;
          // A window may go away while the event is delivered; walk a copy of the labels.
          for (const auto& label : window_labels(**app))
            if (Window* window = (*app)->window(label))
              window->emit(event, payload);
        });
  }

  void set_tray_tooltip(std::string_view text) override {
    auto set = [app = app_, text = std::string(text)] {
      if (*app == nullptr)
        return;
      if (Tray* tray = (*app)->tray((*app)->context().tray.id))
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

private:
  static std::vector<std::string> window_labels(App& app) {
    std::vector<std::string> labels;
    for (const auto& config : app.context().windows)
      labels.push_back(config.label);
    return labels;
  }

  std::shared_ptr<App*> app_;
};

void serve(WebKitURISchemeRequest* request, gpointer app_ptr) {
  const auto& app = *static_cast<App*>(app_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto file = serve_embedded(app.context().files, path ? path : "");
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (file) {
    GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    length = static_cast<gint64>(file->bytes.size());
  } else {
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  if (file) {
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    // Also as a header, so that the page's own requests see the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

} // namespace

App::App(AppContext context)
    : context_(std::move(context)), self_slot_(std::make_shared<App*>(this)),
      handle_(std::make_shared<DesktopAppHandle>(self_slot_)) {}

App::~App() {
  // Jobs still queued for the main thread then find no App.
  *self_slot_ = nullptr;
  windows_.clear();
  tray_.reset();
  if (web_context_)
    g_object_unref(web_context_);
}

std::string App::scheme_base() {
  return std::string(scheme) + "://localhost/";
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
              std::make_unique<Window>(app, config, app.context_.grant, app.context_.window_icon);
          if (config.visible)
            static_cast<void>(window->show());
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

WebKitWebContext* App::web_context() {
  if (web_context_)
    return web_context_;
  // The page keeps nothing in the browser's storage, so none is set up on disk (which also keeps
  // WebKit's network process smaller).
  web_context_ = webkit_web_context_new_ephemeral();
  // The page is one small document shown from memory: no page cache, few resources.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, scheme, serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure origin of its own, so that the page's module script and fetches load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  return web_context_;
}

void App::dispatch_menu_event(const MenuEvent& event) {
  if (menu_handler_)
    menu_handler_(*this, event);
}

void App::dispatch_window_event(Window& window, WindowEvent& event) {
  if (window_event_hook_)
    window_event_hook_(window, event);
}

bool App::dispatch_command(const CommandCall& call, Window& window) {
  return invoke_handler_ && invoke_handler_(call, *this, window);
}

void App::remove_window(const std::string& label) {
  std::erase_if(windows_, [&](const auto& window) { return window->label() == label; });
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
  if (!gtk_init_check(nullptr, nullptr))
    return Err{"failed to initialize GTK: cannot open the display"};
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  std::unique_ptr<App> app(new App(std::move(context)));
  app->states_ = std::move(states_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);
  app->window_event_hook_ = std::move(window_event_hook_);
  auto tray = make_tray(*app, app->context_.tray, app->context_.tray_picture);
  if (!tray.ok())
    return Err{tray.error()};
  app->tray_ = std::move(tray).value();
  return app;
}

} // namespace platform::desktop
