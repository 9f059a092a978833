#pragma once
// A window with a web view showing an embedded page, and the page's bridge to the host.
// Main thread only.
#include "platform/desktop/command.hpp"
#include "platform/desktop/context.hpp"
#include "platform/gobject.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace platform::desktop {

class WebContext;
class Window;

class WindowEvent {
public:
  enum class Kind { CloseRequested };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // Keeps the window: without this a close request destroys it.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

private:
  Kind kind_;
  bool close_prevented_ = false;
};

// What a window hands to its owner. All run on the main thread.
struct WindowHooks {
  // A call of the page that is no framework command; answers it (now or later) and returns true,
  // or returns false for a command it does not know.
  std::function<bool(CommandCall, Window&)> command;
  // Every window event; a close request the hook does not prevent closes the window.
  std::function<void(Window&, WindowEvent&)> event;
  // The window has been closed; the owner destroys it once the current signal is over.
  std::function<void(Window&)> closed;
};

// A top-level widget: GTK holds its first reference in the list of toplevels until it is destroyed,
// so the owner destroys it rather than dropping a reference.
struct WidgetDestroy {
  void operator()(GtkWidget* widget) const;
};
using ToplevelPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

class Window {
public:
  // Creates the window hidden (whatever `config.visible` says, the caller shows it). Its web view
  // and page come with the first show, so that a window that stays hidden costs no web process.
  // The page may use the grant when `grant.window` is this window's label. `web_context` must
  // outlive the window.
  Window(const WindowConfig& config, const Grant& grant, const Picture& icon,
         WebContext& web_context, WindowHooks hooks);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }

  void show();
  void hide();
  // Raises the window and gives it the keyboard focus.
  void set_focus();
  bool is_visible() const;

  // Calls the page's handlers of `event`, if it subscribed to it, with the payload read from
  // `payload_json`; the payload travels as data and is never part of script source. Until the
  // page first subscribes to `event` (the page may not exist yet), its latest payloads are kept
  // and handed to the page right after that subscription.
  void emit(std::string_view event, const std::string& payload_json);

private:
  static int on_delete(GtkWidget*, void*, void* self);
  static int on_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, void* self);
  static void on_load_changed(WebKitWebView*, int load_event, void* self);
  static int on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, void* self);
  static int on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, int type, void*);
  bool shows_own_page() const;
  void handle_call(const std::string& command, platform::json::Value args,
                   CommandCall::Answer answer);
  void create_page();
  void dispatch(std::string_view event, const std::string& payload_json);

  WebContext& web_context_;
  WindowHooks hooks_;
  std::string label_;
  std::string page_;
  int width_;
  int height_;
  Grant granted_;
  ToplevelPtr window_;
  WebKitWebView* web_view_ = nullptr; // a child of the window
  GObjectPtr<WebKitUserContentManager> content_manager_;
  // The page's subscriptions: id to event name.
  std::map<std::uint64_t, std::string> listeners_;
  std::uint64_t next_listener_id_ = 1;
  // Events the page has subscribed to at least once, and the payloads kept for the others.
  std::set<std::string> subscribed_events_;
  std::map<std::string, std::size_t, std::less<>> kept_limits_;
  std::map<std::string, std::deque<std::string>, std::less<>> kept_events_;
};

} // namespace platform::desktop
