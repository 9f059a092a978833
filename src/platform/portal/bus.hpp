#pragma once
// A connection of our own to the session bus for talking to the desktop portal
// (org.freedesktop.portal.Desktop), with a GLib main context of our own in which the portal's
// signals arrive.
//
// One thread at a time uses a PortalBus; while it does, a ContextScope makes the bus's context
// that thread's default, so nothing depends on the GTK main loop or on which of the runtime's
// threads makes the call. Signals that arrive between calls wait in the context until the next
// call dispatches them.
#include "platform/gobject.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <optional>
#include <string>

namespace platform::portal {

inline constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* portal_path = "/org/freedesktop/portal/desktop";

using Clock = std::chrono::steady_clock;

class PortalBus {
public:
  // Connects to the session bus that the environment names.
  static Result<PortalBus> connect();
  ~PortalBus();
  PortalBus(PortalBus&&) = default;
  PortalBus& operator=(PortalBus&&) = default;

  GDBusConnection* connection() const { return connection_.get(); }
  GMainContext* context() const { return context_.get(); }

  // A token for handle_token or session_handle_token that this connection has not used yet.
  std::string new_token();
  // The object path the portal gives the Request (or Session) created with `token`.
  std::string object_path_for(const std::string& kind, const std::string& token) const;

  // Runs the context until `done` says so or the deadline passes; returns `done()`.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Runs whatever is waiting in the context without blocking.
  void dispatch_pending();

  // Calls a method of the portal and waits for its direct reply (not for a Request's Response).
  // Errors as for request() below.
  Result<GVariantPtr> call(const char* interface, const char* method, GVariant* arguments,
                           const char* reply_type);
  // A property of one of the portal's interfaces; nullptr when the portal does not have it.
  GVariantPtr property(const char* interface, const char* name);
  // Whether the portal has the interface. An error when the portal did not answer (no reply
  // before the time-out, or it went away meanwhile), which says nothing about the interface.
  Result<bool> has_interface(const char* interface);
  // The unique bus name of the process that owns the portal's name now, started on demand: only
  // its signals speak for the portal.
  Result<std::string> portal_owner(Clock::time_point deadline);

private:
  PortalBus(GObjectPtr<GDBusConnection> connection, GMainContextPtr context)
      : connection_(std::move(connection)), context_(std::move(context)) {}

  GObjectPtr<GDBusConnection> connection_;
  GMainContextPtr context_;
  std::uint64_t tokens_ = 0;
};

// The kept connection while it is open, else a new one to the session bus the environment names
// (the session ended and a new one began). `drop` first lets go of what the caller made on a
// closed one.
Result<PortalBus*> renew(
    std::optional<PortalBus>& kept, const std::function<void()>& drop = [] {});

// Makes the bus's context the calling thread's default for its lifetime.
class ContextScope {
public:
  explicit ContextScope(const PortalBus& bus) : context_(bus.context()) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

private:
  GMainContext* context_;
};

// How the desktop answered a request that may ask the user.
enum class Answer {
  granted,   // response 0
  cancelled, // response 1: the interaction was cancelled (by the user, or by the portal itself)
  failed,    // response 2: the interaction ended in some other way
  no_answer, // nothing before the deadline; the request was closed
};

struct RequestOutcome {
  Answer answer;
  GVariantPtr results; // a{sv}; empty dictionary unless granted
  std::string portal;  // the unique bus name that answered for the portal
};

// Calls a portal method that answers through an org.freedesktop.portal.Request and waits for the
// Response until the deadline, closing the request (and with it any dialog) when none came. Only
// a Response from the portal's own bus name counts: any program on the bus can send one.
// `arguments` is the method's argument tuple whose options dictionary already holds
// handle_token = `token`. A failed call (no portal, no such method) is an error: the D-Bus text.
Result<RequestOutcome> request(PortalBus& bus, const char* interface, const char* method,
                               GVariant* arguments, const std::string& token,
                               Clock::time_point deadline);

} // namespace platform::portal
