#include "platform/desktop/single_instance.hpp"

#include <string_view>

namespace platform::desktop {
namespace {

constexpr const char* application_interface = "org.freedesktop.Application";

constexpr const char* introspection = R"XML(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
    <method name="Open">
      <arg name="uris" type="as" direction="in"/>
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg name="action_name" type="s" direction="in"/>
      <arg name="parameter" type="av" direction="in"/>
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
  </interface>
</node>)XML";

// A later start ends once the running instance has answered; a few attempts cover an owner that
// ended just as this start asked for the name.
constexpr int claim_attempts = 3;

using NodeInfoPtr = GHandle<GDBusNodeInfo, g_dbus_node_info_unref>;

GDBusInterfaceInfo* application_interface_info() {
  static const NodeInfoPtr node(g_dbus_node_info_new_for_xml(introspection, nullptr));
  return node->interfaces[0];
}

// "/" and the identifier with its dots as slashes and its dashes as underscores.
std::string object_path_of(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.')
      c = '/';
    else if (c == '-')
      c = '_';
  }
  return path;
}

std::string message_of(GError* error) {
  GErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

Result<void> activate_owner(GDBusConnection* bus, const std::string& identifier) {
  GError* error = nullptr;
  // Never starts a service for the name: only a running instance is asked.
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, identifier.c_str(), object_path_of(identifier).c_str(), application_interface,
      "Activate",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error));
  if (!reply) {
    // The owner's own words, without the error name GDBus puts before them.
    if (error)
      g_dbus_error_strip_remote_error(error);
    return Err{message_of(error)};
  }
  return {};
}

bool has_owner(GDBusConnection* bus, const std::string& name) {
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr));
  gboolean owned = TRUE;
  if (reply)
    g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

} // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance);
  instance->bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!instance->bus_)
    return instance;

  // Exported before the name is owned, so that whoever finds the name finds the interface. Its
  // calls wait in the main thread's default context for the event loop.
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  GError* error = nullptr;
  instance->registration_ = g_dbus_connection_register_object(
      instance->bus_.get(), object_path_of(identifier).c_str(), application_interface_info(),
      &vtable, instance.get(), nullptr, &error);
  if (instance->registration_ == 0)
    return Err{"cannot export the application on the session bus: " + message_of(error)};

  std::string unanswered;
  for (int attempt = 0; attempt < claim_attempts; ++attempt) {
    if (TRY(instance->own_name(identifier))) {
      instance->standing_ = Standing::First;
      return instance;
    }
    const auto activated = activate_owner(instance->bus_.get(), identifier);
    if (activated.ok()) {
      instance->standing_ = Standing::HandedOver;
      return instance;
    }
    unanswered = activated.error();
    // An owner that has ended leaves the name to the bus, which frees it once it has seen the
    // end; the next attempt then gets it.
    if (has_owner(instance->bus_.get(), identifier))
      break;
  }
  return Err{"the running instance did not answer: " + unanswered};
}

// Asks for the name without queueing for it, as GApplication does: true when this start now
// owns it, false when another connection does.
Result<bool> SingleInstance::own_name(const std::string& identifier) {
  if (owner_ != 0)
    g_bus_unown_name(owner_);
  owner_ = 0;
  owned_.reset();
  if (!name_context_)
    name_context_.reset(g_main_context_new());
  g_main_context_push_thread_default(name_context_.get());
  owner_ = g_bus_own_name_on_connection(
      bus_.get(), identifier.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<SingleInstance*>(self)->owned_ = true;
      },
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<SingleInstance*>(self)->owned_ = false;
      },
      this, nullptr);
  while (!owned_)
    g_main_context_iteration(name_context_.get(), TRUE);
  g_main_context_pop_thread_default(name_context_.get());
  if (!*owned_ && g_dbus_connection_is_closed(bus_.get()))
    return Err{"the session bus closed the connection"};
  return *owned_;
}

SingleInstance::~SingleInstance() {
  if (owner_ != 0)
    g_bus_unown_name(owner_);
  if (registration_ != 0)
    g_dbus_connection_unregister_object(bus_.get(), registration_);
}

void SingleInstance::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                    const char* method, GVariant*,
                                    GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto& self = *static_cast<SingleInstance*>(self_ptr);
  const std::string_view name(method);
  if (name == "Open") {
    g_dbus_method_invocation_return_error_literal(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "this application opens no files");
    return;
  }
  if (name == "ActivateAction") {
    g_dbus_method_invocation_return_error_literal(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "this application has no actions");
    return;
  }
  // Answered first: the first showing of a window builds its page, which takes a while.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self.on_activate_)
    self.on_activate_();
}

} // namespace platform::desktop
