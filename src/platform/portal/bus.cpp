#include "platform/portal/bus.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

namespace platform::portal {
namespace {

// Ends a signal subscription when it goes out of scope.
class Subscription {
public:
  Subscription(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  ~Subscription() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

private:
  GDBusConnection* connection_;
  guint id_;
};

struct ResponseState {
  bool answered = false;
  guint32 code = 2;
  GVariantPtr results;
};
// GDBus may still run a queued callback after the subscription ends, so the callback owns a
// share of the state.
using SharedResponse = std::shared_ptr<ResponseState>;

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto& state = **static_cast<SharedResponse*>(data);
  if (state.answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
    return;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &state.code, &results);
  state.results.reset(results);
  state.answered = true;
}

// GDBus compares a unique sender name with each signal's sender itself, so a signal sent by
// anyone else, even straight to us, never reaches the callback.
guint subscribe_response(GDBusConnection* connection, const std::string& portal,
                         const std::string& path, const SharedResponse& state) {
  return g_dbus_connection_signal_subscribe(
      connection, portal.c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, new SharedResponse(state),
      [](gpointer data) { delete static_cast<SharedResponse*>(data); });
}

int call_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The portal answers method calls at once (the user's answer comes as a signal); a generous
  // floor keeps an already late call from failing only because the deadline is near.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 5000, 25000));
}

void close_request(PortalBus& bus, const std::string& portal, const std::string& path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection(), portal.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Close",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply)
    g_variant_unref(reply);
  if (error)
    g_error_free(error);
}

// True when the D-Bus error says that nobody answers for the portal or its interface.
bool is_missing_portal(const GError* error) {
  if (!error || error->domain != G_DBUS_ERROR)
    return false;
  switch (error->code) {
  case G_DBUS_ERROR_SERVICE_UNKNOWN:
  case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
  case G_DBUS_ERROR_UNKNOWN_METHOD:
  case G_DBUS_ERROR_UNKNOWN_INTERFACE:
  case G_DBUS_ERROR_UNKNOWN_OBJECT:
  case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
  case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
  case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    return true;
  default:
    return false;
  }
}

// True when the error says that the call got no answer, which tells nothing of what the portal
// has.
bool is_unanswered(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

std::string call_error_text(GError* error) {
  const bool missing = is_missing_portal(error);
  if (g_dbus_error_is_remote_error(error))
    g_dbus_error_strip_remote_error(error);
  return missing ? "the desktop portal is not available: " + error_text(error) : error_text(error);
}

} // namespace

Result<PortalBus> PortalBus::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    GErrorPtr owned(error);
    return Err{"the session bus cannot be found: " + error_text(error)};
  }
  // A connection of our own rather than the process's shared one: its signals and its lifetime
  // belong to the portal client alone.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    GErrorPtr owned(error);
    return Err{"the session bus cannot be reached: " + error_text(error)};
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return PortalBus(GObjectPtr<GDBusConnection>(connection), GMainContextPtr(g_main_context_new()));
}

Result<PortalBus*> renew(std::optional<PortalBus>& kept, const std::function<void()>& drop) {
  if (kept && g_dbus_connection_is_closed(kept->connection())) {
    drop();
    kept.reset();
  }
  if (!kept)
    kept.emplace(TRY(PortalBus::connect()));
  return &*kept;
}

PortalBus::~PortalBus() {
  if (connection_)
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

std::string PortalBus::new_token() {
  return "corvane" + std::to_string(++tokens_);
}

std::string PortalBus::object_path_for(const std::string& kind, const std::string& token) const {
  // The portal names its objects after our unique name without the colon, dots made underscores.
  std::string sender = g_dbus_connection_get_unique_name(connection_.get());
  if (!sender.empty() && sender.front() == ':')
    sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(portal_path) + "/" + kind + "/" + sender + "/" + token;
}

bool PortalBus::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  bool expired = false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  GSourcePtr timer(
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0))));
  g_source_set_callback(
      timer.get(),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer.get(), context_.get());
  while (!done() && !expired)
    g_main_context_iteration(context_.get(), TRUE);
  return done();
}

void PortalBus::dispatch_pending() {
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
}

Result<GVariantPtr> PortalBus::call(const char* interface, const char* method, GVariant* arguments,
                                    const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_.get(), portal_name, portal_path, interface, method,
                                  arguments, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
  if (!reply) {
    GErrorPtr owned(error);
    return Err{call_error_text(error)};
  }
  return GVariantPtr(reply);
}

GVariantPtr PortalBus::property(const char* interface, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 25000,
      nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return GVariantPtr(value);
}

Result<bool> PortalBus::has_interface(const char* interface) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      25000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  GErrorPtr owned(error);
  if (!is_unanswered(error))
    return false;
  if (g_dbus_error_is_remote_error(error))
    g_dbus_error_strip_remote_error(error);
  return Err{"the desktop portal did not answer: " + error_text(error)};
}

Result<std::string> PortalBus::portal_owner(Clock::time_point deadline) {
  const auto ask_bus = [&](const char* method, GVariant* arguments,
                           const char* reply_type) -> std::pair<GVariantPtr, GErrorPtr> {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms(deadline), nullptr, &error);
    return {GVariantPtr(reply), GErrorPtr(error)};
  };
  auto [owner, error] = ask_bus("GetNameOwner", g_variant_new("(s)", portal_name), "(s)");
  if (!owner && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    // The portal is started by D-Bus activation when first asked.
    auto [started, start_error] =
        ask_bus("StartServiceByName", g_variant_new("(su)", portal_name, 0u), "(u)");
    if (!started)
      return Err{call_error_text(start_error.get())};
    std::tie(owner, error) = ask_bus("GetNameOwner", g_variant_new("(s)", portal_name), "(s)");
  }
  if (!owner)
    return Err{call_error_text(error.get())};
  const gchar* name = nullptr;
  g_variant_get(owner.get(), "(&s)", &name);
  return std::string(name);
}

Result<RequestOutcome> request(PortalBus& bus, const char* interface, const char* method,
                               GVariant* arguments, const std::string& token,
                               Clock::time_point deadline) {
  // Floating until the call takes it; owned here so that no early return leaks it.
  GVariantPtr owned_arguments = own(arguments);
  // The call goes to the process whose answers are accepted: should the portal restart
  // meanwhile, the call fails rather than wait for an answer that cannot count.
  const std::string portal = TRY(bus.portal_owner(deadline));
  auto state = std::make_shared<ResponseState>();
  // Subscribed before the call: the Response may come before the call's own reply is read.
  const std::string expected = bus.object_path_for("request", token);
  auto subscription = std::make_unique<Subscription>(
      bus.connection(), subscribe_response(bus.connection(), portal, expected, state));

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection(), portal.c_str(), portal_path, interface, method, owned_arguments.get(),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(deadline), nullptr, &error);
  if (!reply) {
    GErrorPtr owned(error);
    return Err{call_error_text(error)};
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  const std::string path = handle;
  g_variant_unref(reply);
  if (path != expected) {
    // Portals older than the handle_token convention pick their own path.
    subscription.reset();
    subscription = std::make_unique<Subscription>(
        bus.connection(), subscribe_response(bus.connection(), portal, path, state));
  }

  if (!bus.run_until([&] { return state->answered; }, deadline)) {
    close_request(bus, portal, path);
    return RequestOutcome{Answer::no_answer,
                          own(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), portal};
  }
  const Answer answer = state->code == 0   ? Answer::granted
                        : state->code == 1 ? Answer::cancelled
                                           : Answer::failed;
  return RequestOutcome{answer, std::move(state->results), portal};
}

} // namespace platform::portal
