/*
 * Plays the tray host's side of StatusNotifierItem on the session bus. It serves a watcher object
 * at /StatusNotifierWatcher, records each item registration as a service and path, and counts
 * NewToolTip signals from any sender. Taking and dropping the watcher name are separate calls, so
 * a test chooses when the name appears or vanishes relative to the item. The query methods reach
 * an item's properties, its click and scroll methods and its dbusmenu through blocking calls. Bus
 * callbacks here run only while the default main context is iterated, which until does while it
 * polls a condition.
 */
#include "panel_standin.hpp"

#include <stdexcept>

namespace tray_test {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";

// The watcher interface as the panel serves it. Only RegisterStatusNotifierItem changes state, and
// the three properties are answered by on_get_property.
constexpr const char* watcher_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Blocks for up to 5 s. On failure it prints the error under the method's name on stderr and
// returns null. A null reply_type skips the reply type check. The caller owns the returned reply.
GVariant* call(GDBusConnection* bus, const ItemAddress& item, const char* path,
               const char* interface, const char* method, GVariant* parameters,
               const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, item.service.c_str(), path, interface, method, parameters,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    g_printerr("%s: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

// Splits one (iiay) entry into width, height and a copy of the raw bytes, read with element size 1
// before the array variant is released.
Pixmap read_pixmap(GVariant* entry) {
  Pixmap pixmap;
  GVariant* bytes = nullptr;
  g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  pixmap.argb.assign(data, data + size);
  g_variant_unref(bytes);
  return pixmap;
}

} // namespace

// Uses the shared session connection and throws with the bus error's message if there is none. The
// watcher object is registered here, before any name is owned. NewToolTip is matched on the item
// interface from any sender and path, and only counted.
PanelStandIn::PanelStandIn() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_)
    throw std::runtime_error(std::string("no session bus: ") + error->message);
  node_ = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  // Static because the connection keeps the pointer for as long as the object is registered. There
  // is no property setter, so every property is read-only.
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(
      bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, nullptr);
  tooltip_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, item_interface, "NewToolTip", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         gpointer self) { ++static_cast<PanelStandIn*>(self)->new_tooltip_signals_; },
      this, nullptr);
}

// Unowns the name only if own_watcher_name's claim is still held (release_watcher_name zeroes
// owner_), then undoes the constructor's steps.
PanelStandIn::~PanelStandIn() {
  if (owner_)
    g_bus_unown_name(owner_);
  g_dbus_connection_signal_unsubscribe(bus_, tooltip_subscription_);
  g_dbus_connection_unregister_object(bus_, registration_);
  g_dbus_node_info_unref(node_);
  g_object_unref(bus_);
}

// name_owned_ follows the acquired and lost callbacks. until iterates the context so they can run,
// and the result is false if the name was lost or the wait timed out.
bool PanelStandIn::own_watcher_name() {
  owner_ = g_bus_own_name_on_connection(
      bus_, watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<PanelStandIn*>(self)->name_owned_ = true;
      },
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<PanelStandIn*>(self)->name_owned_ = false;
      },
      this, nullptr);
  return until([&] { return name_owned_; });
}

// Does not rely on a callback. It asks the bus through NameHasOwner until no one owns the watcher
// name. A failed query leaves owned TRUE, so the wait goes on until the name is gone or the wait
// times out.
bool PanelStandIn::release_watcher_name() {
  g_bus_unown_name(owner_);
  owner_ = 0;
  name_owned_ = false;
  return until([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = TRUE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return !owned;
  });
}

// Registrations accumulate and duplicates are kept, so this waits for at least count of them in
// total.
bool PanelStandIn::wait_for_registrations(std::size_t count) {
  return until([&] { return registrations_.size() >= count; });
}

// Records only RegisterStatusNotifierItem and replies with an empty success to every method. For
// example, "/org/x" sent by :1.42 becomes {":1.42", "/org/x"}, while "org.example.Item" becomes
// {"org.example.Item", "/StatusNotifierItem"}.
void PanelStandIn::on_method_call(GDBusConnection*, const char* sender, const char*, const char*,
                                  const char* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto& self = *static_cast<PanelStandIn*>(self_ptr);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // &s borrows the string from parameters for the length of this call, so it is used only to
    // build the stored registration.
    g_variant_get(parameters, "(&s)", &service);
    // Panels take an object path as "the sender, at this path" and a name as "that name, at the
    // usual path".
    if (service[0] == '/')
      self.registrations_.push_back({sender, service});
    else
      self.registrations_.push_back({service, "/StatusNotifierItem"});
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Lists each item as service and path joined, for example ":1.42/org/x". It always claims a host
// is registered. ProtocolVersion, the only other declared property, falls through to 0.
GVariant* PanelStandIn::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                        const char* property, GError**, gpointer self_ptr) {
  const auto& self = *static_cast<PanelStandIn*>(self_ptr);
  const std::string_view name(property);
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : self.registrations_)
      g_variant_builder_add(&items, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&items);
  }
  if (name == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// Fetches every item property in one GetAll and unwraps the a{sv} from its reply tuple. It returns
// null on failure, and the caller owns the result.
GVariant* PanelStandIn::item_properties(const ItemAddress& item) {
  GVariant* reply = call(bus_, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", item_interface), "(a{sv})");
  if (!reply)
    return nullptr;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  return properties;
}

// Returns an empty list when the call fails or IconPixmap is absent or not a(iiay); otherwise it
// keeps the pixmaps in the order the item sent them.
std::vector<Pixmap> PanelStandIn::icon_pixmaps(const ItemAddress& item) {
  std::vector<Pixmap> pixmaps;
  GVariant* properties = item_properties(item);
  if (!properties)
    return pixmaps;
  if (GVariant* list =
          g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* entry = g_variant_get_child_value(list, i);
      pixmaps.push_back(read_pixmap(entry));
      g_variant_unref(entry);
    }
    g_variant_unref(list);
  }
  g_variant_unref(properties);
  return pixmaps;
}

// The ToolTip value is (sa(iiay)ss); the icon name and pixmaps are skipped. title and description
// point into boxed, so the ToolTip is built before boxed is released.
std::optional<ToolTip> PanelStandIn::tooltip(const ItemAddress& item) {
  GVariant* reply = call(bus_, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", item_interface, "ToolTip"), "(v)");
  if (!reply)
    return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const char* title = nullptr;
  const char* description = nullptr;
  g_variant_get(boxed, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &description);
  ToolTip tooltip{title, description};
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return tooltip;
}

// Sends an (x, y) pair to the named item method. It returns true only when the item answers with
// an empty reply.
bool PanelStandIn::call_item(const ItemAddress& item, const char* method, int x, int y) {
  GVariant* reply = call(bus_, item, item.path.c_str(), item_interface, method,
                         g_variant_new("(ii)", x, y), "()");
  if (!reply)
    return false;
  g_variant_unref(reply);
  return true;
}

bool PanelStandIn::scroll(const ItemAddress& item, int delta, const char* orientation) {
  GVariant* reply = call(bus_, item, item.path.c_str(), item_interface, "Scroll",
                         g_variant_new("(is)", delta, orientation), "()");
  if (!reply)
    return false;
  g_variant_unref(reply);
  return true;
}

// Calls AboutToShow first, ignoring its reply and even its failure, so the item can bring the menu
// up to date before the layout is read. GetLayout from root 0 with depth -1 and no property filter
// returns (revision, (id, props, children)). Only the root's direct children are read, each as a
// boxed (ia{sv}av).
std::vector<MenuEntry> PanelStandIn::menu(const ItemAddress& item, const std::string& menu_path) {
  std::vector<MenuEntry> entries;
  if (GVariant* shown = call(bus_, item, menu_path.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                             g_variant_new("(i)", 0), "(b)"))
    g_variant_unref(shown);
  GVariant* reply =
      call(bus_, item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply)
    return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // Passing nullptr for the av skips each entry's own submenu.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const char* label = nullptr;
    // Absent label or enabled properties leave the MenuEntry defaults in place.
    if (g_variant_lookup(properties, "label", "&s", &label))
      entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled))
      entry.enabled = enabled;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool PanelStandIn::click_menu_entry(const ItemAddress& item, const std::string& menu_path,
                                    std::int32_t id) {
  // Sends a "clicked" event with an int32 0 as data and timestamp 0.
  GVariant* reply = call(bus_, item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  if (!reply)
    return false;
  g_variant_unref(reply);
  return true;
}

// Checks the condition before iterating, so a condition already met returns at once. Otherwise it
// blocks in the default context until a source fires and checks again until the deadline,
// returning the last result.
bool PanelStandIn::until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then for conditions that no bus message announces (a window's state).
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(tick);
  return met;
}

} // namespace tray_test
