/*
 * Builds a GTK top-level window that holds a WebKit view of the program's embedded page, and
 * carries calls and events between that page and the host. An injected script gives the page
 * invoke and listen. Each call arrives in on_message as JSON text and is checked against the
 * window's grant in handle_call. Subscriptions are answered here; other calls go to the owner's
 * command hook, whose answer reaches the page on the main thread through a PendingReply. Host
 * events go out through emit, which dispatches to subscribed events and otherwise keeps recent
 * payloads until the first subscription. The web view is built on the first show or focus.
 */
#include "platform/desktop/window.hpp"

#include "platform/desktop/grant.hpp"
#include "platform/desktop/main_thread.hpp"
#include "platform/desktop/picture.hpp"
#include "platform/desktop/web_context.hpp"
#include "platform/json.hpp"

#include <gtk/gtk.h>
#include <optional>
#include <variant>
#include <webkit2/webkit2.h>

namespace platform::desktop {

// Destroys rather than unreferences, since GTK holds the top-level's first reference; destroying a
// container also destroys its child web view.
void WidgetDestroy::operator()(GtkWidget* widget) const {
  gtk_widget_destroy(widget);
}

namespace {

// Must match the detail in the "script-message-with-reply-received::corvane" signal and the name
// the bridge script reads from window.webkit.messageHandlers.
constexpr const char* handler_name = "corvane";

// Defines window.__CORVANE__ before any page script runs. Replies arrive as JSON text
// {"ok": bool, "value": any}; events arrive as an event name and the payload's JSON text.
constexpr const char* bridge_script = R"JS((() => {
  const channel = window.webkit.messageHandlers.corvane;
  const invoke = (cmd, args = {}) =>
    channel.postMessage(JSON.stringify({ cmd, args })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  const handlers = new Map();
  const listen = (event, handler) =>
    invoke('plugin:event|listen', { event }).then((eventId) => {
      handlers.set(eventId, { event, handler });
      return () =>
        invoke('plugin:event|unlisten', { event, eventId }).then(() => {
          handlers.delete(eventId);
        });
    });
  const dispatch = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const entry of [...handlers.values()]) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, '__CORVANE__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__CORVANE_DISPATCH__', { value: dispatch });
})();)JS";

// One pending reply to the page. The last owner may let go of it on any thread; WebKit objects
// are released on the main thread.
class PendingReply {
public:
  // Both are referenced here and released in the destructor, so the reply outlives the signal
  // emission that delivered it.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // The deleter posts the delete to the main thread, so whichever thread drops the last copy, the
  // WebKit unrefs in the destructor run there; only objects made through make get that deleter.
  static std::shared_ptr<PendingReply> make(WebKitScriptMessageReply* reply, JSCContext* context) {
    return std::shared_ptr<PendingReply>(new PendingReply(reply, context),
                                         [](PendingReply* p) { post_to_main([p] { delete p; }); });
  }

  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // Main thread. The first answer counts.
  void send(bool resolved, const std::string& json) {
    // Every copy of an answer shares one PendingReply, so a second call to an answer is dropped
    // here.
    if (sent_)
      return;
    sent_ = true;
    // json is spliced in unchecked and must already be JSON text; send(false, "\"malformed
    // call\"") returns {"ok":false,"value":"malformed call"}, which the bridge's invoke parses and
    // throws as "malformed call".
    const std::string text =
        std::string("{\"ok\":") + (resolved ? "true" : "false") + ",\"value\":" + json + "}";
    JSCValue* reply_value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, reply_value);
    g_object_unref(reply_value);
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

} // namespace

Window::Window(const WindowConfig& config, const Grant& grant, const Picture& icon,
               WebContext& web_context, WindowHooks hooks)
    : web_context_(web_context), hooks_(std::move(hooks)), label_(config.label), page_(config.page),
      width_(config.width), height_(config.height),
      kept_limits_(config.events_kept_until_subscribed) {
  if (grant.window == label_)
    granted_ = grant;

  // Not shown here; show or set_focus does that.
  window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_title(window, config.title.c_str());
  if (auto pixbuf = adopt(new_pixbuf(icon)))
    gtk_window_set_icon(window, pixbuf.get());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  // Honoured on X11; a Wayland compositor places windows itself.
  if (config.centred)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // on_delete gets this Window as data; the destructor disconnects it.
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
}

void Window::create_page() {
  // One per window: it carries the bridge script and the one message handler bound to this Window.
  content_manager_ = adopt(webkit_user_content_manager_new());
  // Top frame only, at document start, so window.__CORVANE__ exists before any page script runs,
  // and frames inside the page get no bridge.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(content_manager_.get(), "script-message-with-reply-received::corvane",
                   G_CALLBACK(on_message), this);
  // A null world name registers the handler in the page's default script world, where the bridge
  // script runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                         handler_name, nullptr);

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Built with g_object_new so the view gets this window's content manager, settings and the
  // shared web context at construction.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                           "user-content-manager", content_manager_.get(),
                                           "settings", settings.get(), nullptr));
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  // No data: the policy check needs no Window, so this handler is not among those the destructor
  // disconnects by data.
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_widget_set_size_request(GTK_WIDGET(web_view_), width_, height_);
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  // embedded_base() and page_ are joined by plain concatenation, so any separator must come from
  // one of them.
  webkit_web_view_load_uri(web_view_, (embedded_base() + page_).c_str());
}

Window::~Window() {
  // Without a web view only the window's own handler was ever connected.
  if (web_view_) {
    // Every handler given this Window as data is disconnected, so nothing emitted while the
    // toplevel is destroyed afterwards reaches a freed object.
    g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
  }
  g_signal_handlers_disconnect_by_data(window_.get(), this);
}

void Window::show() {
  if (!web_view_)
    create_page();
  gtk_widget_show(window_.get());
}

void Window::hide() {
  gtk_widget_hide(window_.get());
}

void Window::set_focus() {
  // Presenting also shows the window.
  if (!web_view_)
    create_page();
  gtk_window_present(GTK_WINDOW(window_.get()));
}

bool Window::is_visible() const {
  return gtk_widget_get_visible(window_.get()) != FALSE;
}

void Window::emit(std::string_view event, const std::string& payload_json) {
  // Any listener of this name counts; several listeners still get a single dispatch, which the
  // page's dispatch fans out to each handler.
  bool subscribed = false;
  for (const auto& [id, name] : listeners_)
    subscribed = subscribed || name == event;
  if (subscribed) {
    dispatch(event, payload_json);
  } else if (!subscribed_events_.contains(std::string(event))) {
    // The page then starts from the state it would have followed had it been there all along.
    const auto limit = kept_limits_.find(event);
    // Reached only for events never subscribed; an event that had a subscriber but has none now is
    // dropped. Events without a configured limit, or with limit 0, are not kept.
    if (limit == kept_limits_.end() || limit->second == 0)
      return;
    auto& kept = kept_events_[std::string(event)];
    kept.push_back(payload_json);
    // Keeps the newest payloads: with a limit of 2, payloads A, B and C emitted before the first
    // subscription leave B and C.
    if (kept.size() > limit->second)
      kept.pop_front();
  }
}

void Window::dispatch(std::string_view event, const std::string& payload_json) {
  // The a{sv} entries become the named parameters event and payload of the function body, so both
  // reach the page as string values.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  const std::string event_name(event);
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event_name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // No callback is given, so a failure inside the page goes unnoticed here.
  webkit_web_view_call_async_javascript_function(
      web_view_, "window.__CORVANE_DISPATCH__(event, payload);", -1,
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

int Window::on_delete(GtkWidget*, void*, void* self_ptr) {
  auto& self = *static_cast<Window*>(self_ptr);
  // The event hook may call prevent_close on this object.
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (self.hooks_.event)
    self.hooks_.event(self, event);
  if (!event.close_prevented() && self.hooks_.closed)
    self.hooks_.closed(self);
  // TRUE stops GTK's default handling, which would destroy the window; destruction is left to the
  // owner after the closed hook.
  return TRUE;
}

// Listener ids are dropped when a new document commits, but subscribed_events_ stays, so an event
// an earlier document subscribed to is not kept for the next one.
void Window::on_load_changed(WebKitWebView*, int load_event, void* self_ptr) {
  // A new document starts without subscriptions.
  if (load_event == WEBKIT_LOAD_COMMITTED)
    static_cast<Window*>(self_ptr)->listeners_.clear();
}

// The bridge belongs to the program's own page: the view never leaves it, neither for a link nor
// for something dropped onto the window, and opens no other windows.
int Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, int type, void*) {
  // Requests to open a new window are always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision kinds, such as responses, get WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A navigation without a URI or to an address outside the embedded one is ignored; TRUE marks
  // the decision as handled.
  if (uri == nullptr || !is_embedded_address(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE lets WebKit's default decision, which follows the navigation.
  return FALSE;
}

bool Window::shows_own_page() const {
  // Before the page exists there is no URI, so no call counts as coming from the program's own
  // page.
  const char* uri = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
  return uri != nullptr && is_embedded_address(uri);
}

// WebKit draws confirmations inside the page at a fixed height that cuts longer texts short, so
// they get a dialog of the desktop's own, sized to the whole message. Other kinds keep WebKit's.
int Window::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, void* self_ptr) {
  // FALSE leaves alerts, prompts and other kinds to WebKit's own rendering.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM)
    return FALSE;
  auto* self = static_cast<Window*>(self_ptr);
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window_.get()), GTK_DIALOG_MODAL,
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(self->window_.get())));
  // The page waits for the answer; WebKit keeps the dialog alive while we hold a reference.
  webkit_script_dialog_ref(dialog);
  // The handler answers the dialog, closes it, releases the reference taken above and destroys the
  // message box, in that order.
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, int response, void* data) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(data);
                     webkit_script_dialog_confirm_set_confirmed(dialog,
                                                                response == GTK_RESPONSE_OK);
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   dialog);
  gtk_widget_show(box);
  // TRUE tells WebKit the dialog is handled here; the page stays blocked until the response
  // handler closes it.
  return TRUE;
}

int Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       void* self_ptr) {
  // Made before any check so every path, refusals included, answers through the same PendingReply.
  auto pending = PendingReply::make(reply, jsc_value_get_context(value));
  // May be called on any thread: the result is moved into a task for the main thread, where send
  // runs. Each copy of answer keeps the PendingReply alive.
  CommandCall::Answer answer = [pending](bool resolved, std::string json) {
    post_to_main([pending, resolved, json = std::move(json)] { pending->send(resolved, json); });
  };
  // A document at any other address is refused before its message is read.
  if (!static_cast<Window*>(self_ptr)->shows_own_page()) {
    answer(false, platform::json::quote("calls are only taken from the program's own page"));
    return TRUE;
  }
  std::optional<platform::json::Value> call;
  // A message that is not a string, or whose text does not parse, leaves call empty and ends as
  // malformed.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (auto read = platform::json::read(text); read.ok())
      call = platform::json::to_value(read.value());
    g_free(text);
  }
  // A call needs an object with a string "cmd"; "args" is optional and defaults to an empty
  // object.
  if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
    answer(false, platform::json::quote("malformed call"));
    return TRUE;
  }
  platform::json::Value args = call->value("args", platform::json::Value::object());
  static_cast<Window*>(self_ptr)->handle_call((*call)["cmd"].get<std::string>(), std::move(args),
                                              std::move(answer));
  // TRUE claims the message; the reply may come later through answer.
  return TRUE;
}

void Window::handle_call(const std::string& command, platform::json::Value args,
                         CommandCall::Answer answer) {
  // Refused, Listen and Unlisten are handled here; any other outcome goes to the command hook.
  const CallDecision decision = check_call(granted_, command, args);
  if (const auto* refused = std::get_if<Refused>(&decision)) {
    answer(false, platform::json::quote(refused->message));
  } else if (const auto* listen = std::get_if<Listen>(&decision)) {
    // Ids start at 1 and only grow, so an unlisten of a stale id cannot remove a later
    // subscription.
    const std::uint64_t id = next_listener_id_++;
    listeners_.emplace(id, listen->event);
    // The id goes back as a JSON number, e.g. "1", which listen keeps as the key of its handler.
    answer(true, std::to_string(id));
    // The answer goes out first, so the page's handler is in place when these arrive.
    if (subscribed_events_.insert(listen->event).second) {
      // The backlog is sent only on the event's first subscription ever; extract removes it, so it
      // is delivered once.
      if (auto kept = kept_events_.extract(listen->event))
        for (const auto& payload : kept.mapped())
          dispatch(listen->event, payload);
    }
  } else if (const auto* unlisten = std::get_if<Unlisten>(&decision)) {
    // An id that is not an unsigned integer removes nothing, yet the call still succeeds with
    // null.
    if (unlisten->event_id.is_number_unsigned())
      listeners_.erase(unlisten->event_id.get<std::uint64_t>());
    answer(true, "null");
  } else {
    CommandCall call(command, std::move(args), answer);
    // An empty hook counts the same as one that does not know the command.
    if (!hooks_.command || !hooks_.command(call, *this))
      answer(false, platform::json::quote("Command " + command + " not found"));
  }
}

} // namespace platform::desktop
