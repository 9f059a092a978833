#pragma once
// One running instance of the application per user session, kept the way GApplication keeps it:
// the first start owns the application identifier as a name on the session bus and serves
// org.freedesktop.Application there; a later start finds the name owned and asks its owner to
// activate. The bus releases the name when its owner ends, however it ends.
//
// Main thread only.
#include "platform/gobject.hpp"
#include "platform/result.hpp"

#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>

namespace platform::desktop {

class SingleInstance {
public:
  enum class Standing {
    First,        // owns the name and answers activation requests
    HandedOver,   // another instance owns the name and has been asked to activate
    NoSessionBus, // uniqueness cannot be told; this start runs like any other
  };

  // Claims `identifier` and exports the interface at the object path GApplication gives the same
  // identifier. An error when the running instance does not answer, or the bus refuses the
  // object or the name.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& identifier);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Standing standing() const { return standing_; }
  // Called from the main thread's event loop for every Activate request, after its reply.
  void on_activate(std::function<void()> handler) { on_activate_ = std::move(handler); }

private:
  SingleInstance() = default;

  Result<bool> own_name(const std::string& identifier);

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self);

  Standing standing_ = Standing::NoSessionBus;
  GObjectPtr<GDBusConnection> bus_;
  // The name's own callbacks run on this context, which only claim() iterates.
  GHandle<GMainContext, g_main_context_unref> name_context_;
  guint registration_ = 0;
  guint owner_ = 0;
  std::optional<bool> owned_;
  std::function<void()> on_activate_;
};

} // namespace platform::desktop
