// The tray icon as a StatusNotifierItem: an object on the session bus that tray hosts (KDE
// Plasma, waybar, GNOME's tray extensions and most Wayland panels) read and draw themselves. The
// menu is exported with dbusmenu, which hosts read to draw it in their own style.
#include "platform/desktop/picture.hpp"
#include "platform/desktop/tray_kinds.hpp"
#include "platform/desktop/tray_menu.hpp"

#include <algorithm>
#include <array>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <set>

namespace platform::desktop {
namespace {

// The watcher is told only the connection's unique name, so the item has to be exported at this
// path, the one hosts look at by default.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Returned as the Menu property, so hosts know where to read the dbusmenu layout that menu_server_
// serves.
constexpr const char* menu_path = "/MenuBar";
// Used both as the watcher's bus name and as the interface of RegisterStatusNotifierItem.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// on_get_property and on_method_call compare against these names. A property with no branch there
// is answered with an empty string.
constexpr const char* introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)XML";

// Hosts pick the pixmap nearest to the size they draw at (16 to 24 pixels in most panels, twice
// that on doubled scales) rather than asking, so the item offers the usual sizes beside the
// picture's own.
constexpr std::array<int, 6> offered_sizes = {16, 22, 24, 32, 48, 64};

using NodeInfoPtr = GHandle<GDBusNodeInfo, g_dbus_node_info_unref>;

// Parses the XML on the first call and keeps the node until the process ends, so the returned info
// stays valid for every registration. interfaces[0] is the only interface the XML declares.
GDBusInterfaceInfo* item_interface_info() {
  static const NodeInfoPtr node(g_dbus_node_info_new_for_xml(introspection, nullptr));
  return node->interfaces[0];
}

// One pixmap as the protocol wants it: (width, height, ARGB32 in network byte order).
GVariant* argb_pixmap(GdkPixbuf* pixbuf) {
  // Pixels are read row by row through the rowstride, which may be wider than width × channels.
  // Each pixel is written alpha first and then R, G, B. A 2×1 picture gives 8 bytes.
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guint8> argb;
  argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* pixel = row + x * channels;
      // Without an alpha channel every pixel is written fully opaque.
      argb.push_back(alpha ? pixel[3] : 0xff);
      argb.push_back(pixel[0]);
      argb.push_back(pixel[1]);
      argb.push_back(pixel[2]);
    }
  }
  // The tuple is returned floating, and the builder in icon_pixmaps takes it over.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
  return g_variant_new("(ii@ay)", width, height, bytes);
}

// Makes one pixmap per size in the set: the six offered sizes plus the picture's own width. The
// set drops a duplicate and keeps ascending order. The own width uses the picture unscaled; every
// other size keeps the aspect ratio. A 40×20 picture gives 16×8, 22×11, 24×12, 32×16, 40×20, 48×24
// and 64×32.
GVariantPtr icon_pixmaps(GdkPixbuf* picture) {
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  std::set<int> sizes(offered_sizes.begin(), offered_sizes.end());
  sizes.insert(width);
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (const int size : sizes) {
    if (size == width) {
      g_variant_builder_add_value(&pixmaps, argb_pixmap(picture));
      continue;
    }
    // Integer division can reach zero for a very wide picture (16 × 1 / 100 is 0), so the height
    // is held at one row at least.
    const int scaled_height = std::max(1, size * height / width);
    // A size whose scaling fails is left out rather than failing the whole array.
    if (auto scaled =
            adopt(gdk_pixbuf_scale_simple(picture, size, scaled_height, GDK_INTERP_HYPER)))
      g_variant_builder_add_value(&pixmaps, argb_pixmap(scaled.get()));
  }
  // Sinking gives GVariantPtr a real reference, so each IconPixmap read can hand out another
  // reference to the same value.
  return GVariantPtr(g_variant_ref_sink(g_variant_builder_end(&pixmaps)));
}

// An empty a(iiay) for the overlay, attention and tooltip pictures, which the item never has. It
// is floating, for the caller to pass on.
GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Answers property reads from its own fields and turns host method calls into TrayEvents. It keeps
// a dbusmenu tree that mirrors the last set_menu list.
class SniTray final : public Tray {
public:
  SniTray(GObjectPtr<GDBusConnection> bus, const TrayConfig& config, GVariantPtr pixmaps,
          TrayHooks hooks)
      : bus_(std::move(bus)), hooks_(std::move(hooks)), id_(config.id), title_(config.title),
        pixmaps_(std::move(pixmaps)), cancellable_(adopt(g_cancellable_new())),
        menu_server_(adopt(dbusmenu_server_new(menu_path))) {
    // An empty root gives the menu path a layout to serve before the first set_menu.
    set_menu_root({});
  }

  // Exports the item and starts watching for watchers; an error when the bus refuses the object.
  Result<void> start() {
    // There is no set_property handler, since every property is read-only.
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    GError* error = nullptr;
    registration_ = g_dbus_connection_register_object(bus_.get(), item_path, item_interface_info(),
                                                      &vtable, this, nullptr, &error);
    // A zero id means the export failed and error was set; GErrorPtr frees it once its message is
    // in the result.
    if (registration_ == 0) {
      GErrorPtr owned(error);
      return Err{std::string("cannot export the tray icon on the session bus: ") + owned->message};
    }
    // A panel often starts after the applications of a session, and may restart: every owner of
    // the watcher's name gets the item.
    watch_ = g_bus_watch_name_on_connection(bus_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  // Order matters. Watching stops first, so no new registration starts. Calls still in flight are
  // cancelled, then the object leaves the bus. Last, the menu items' handlers are cut, so a late
  // activation cannot reach this object.
  ~SniTray() override {
    if (watch_ != 0)
      g_bus_unwatch_name(watch_);
    g_cancellable_cancel(cancellable_.get());
    if (registration_ != 0)
      g_dbus_connection_unregister_object(bus_.get(), registration_);
    disconnect_items();
  }

  const std::string& id() const override { return id_; }

  // Rebuilds the exported tree and keeps the list for the X11 pop-up. The old pop-up is dropped,
  // so show_popup builds a new one from the new list.
  Result<void> set_menu(const std::vector<MenuItem>& items) override {
    set_menu_root(items);
    items_ = items;
    popup_.reset();
    return {};
  }

  // Only stores the text and announces the change; hosts then read it again through the ToolTip
  // property.
  void set_tooltip(std::optional<std::string_view> text) override {
    tooltip_ = text ? std::optional<std::string>(*text) : std::nullopt;
    emit("NewToolTip");
  }

  // Blocks until the queued messages are written; any error is ignored.
  void flush() override { g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr); }

private:
  // Runs each time the watcher's name gains an owner, including at once when it already has one.
  // The call has no reply handler and is cancelled if the tray is destroyed first.
  static void on_watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer self) {
    // The unique name stands for the item at its usual path, which every host understands.
    g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1,
                           static_cast<SniTray*>(self)->cancellable_.get(), nullptr, nullptr);
  }

  // Activate, SecondaryActivate and ContextMenu become a Click with state Up at the host's x and
  // y, as the left, middle and right button. ContextMenu then also opens the pop-up.
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto& self = *static_cast<SniTray*>(self_ptr);
    const std::string_view name(method);
    // Answered first: a handler may run a while (the first show of the window builds its page).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Scroll is checked before the arguments are read, because its arguments are (is), not (ii).
    if (name == "Scroll")
      return;
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    TrayEvent event{.kind = TrayEvent::Kind::Click,
                    .id = self.id_,
                    .x = x,
                    .y = y,
                    .button = MouseButton::Left,
                    .state = ButtonState::Up};
    if (name == "SecondaryActivate")
      event.button = MouseButton::Middle;
    else if (name == "ContextMenu")
      event.button = MouseButton::Right;
    if (self.hooks_.icon_event)
      self.hooks_.icon_event(event);
    if (name == "ContextMenu")
      self.show_popup();
  }

  // Returns a new floating value for GDBus to consume; for IconPixmap it returns a new reference
  // to the kept array.
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError**, gpointer self_ptr) {
    const auto& self = *static_cast<SniTray*>(self_ptr);
    const std::string_view name(property);
    if (name == "Category")
      return g_variant_new_string("ApplicationStatus");
    if (name == "Id") {
      // The program name when one is set, else the configured id.
      const char* program = g_get_prgname();
      return g_variant_new_string(program ? program : self.id_.c_str());
    }
    if (name == "Title")
      return g_variant_new_string(self.title_.c_str());
    if (name == "Status")
      return g_variant_new_string("Active");
    if (name == "WindowId")
      return g_variant_new_int32(0);
    if (name == "IconPixmap")
      return g_variant_ref(self.pixmaps_.get());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
      return no_pixmaps();
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(),
                           self.tooltip_ ? self.tooltip_->c_str() : "", "");
    if (name == "ItemIsMenu")
      return g_variant_new_boolean(FALSE);
    if (name == "Menu")
      return g_variant_new_object_path(menu_path);
    // The names of themed icons: none, the pixmaps stand for themselves.
    return g_variant_new_string("");
  }

  // Reads the id that set_menu_root stored on the item; an item without one is ignored.
  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self_ptr) {
    auto& self = *static_cast<SniTray*>(self_ptr);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-menu-id"));
    if (id && self.hooks_.menu_event)
      self.hooks_.menu_event(MenuEvent{id});
  }

  // Old entries are disconnected first, so their handlers no longer point at this object. Each new
  // entry holds its own copy of the id, freed along with the entry. entries_ keeps a reference to
  // each entry so a later disconnect_items can reach it. Setting the root replaces what the server
  // exports.
  void set_menu_root(const std::vector<MenuItem>& items) {
    disconnect_items();
    auto root = adopt(dbusmenu_menuitem_new());
    for (const auto& item : items) {
      auto entry = adopt(dbusmenu_menuitem_new());
      dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                          item.enabled);
      g_object_set_data_full(G_OBJECT(entry.get()), "corvane-menu-id", g_strdup(item.id.c_str()),
                             g_free);
      g_signal_connect(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(on_item_activated), this);
      dbusmenu_menuitem_child_append(root.get(), entry.get());
      entries_.push_back(std::move(entry));
    }
    dbusmenu_server_set_root(menu_server_.get(), root.get());
  }

  void disconnect_items() {
    for (const auto& entry : entries_)
      g_signal_handlers_disconnect_by_data(entry.get(), this);
    entries_.clear();
  }

  // For hosts that ask the item to show its menu instead of drawing it. Only X11 lets a client
  // open a menu at the pointer without a window of its own under it.
  void show_popup() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || items_.empty())
      return;
    if (!popup_)
      popup_ = new_popup_menu(items_, hooks_.menu_event);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // gtk_get_current_event_time gives GDK_CURRENT_TIME when GTK is handling no event, as when the
    // request came over D-Bus.
    gtk_menu_popup(popup_.get(), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
#pragma GCC diagnostic pop
  }

  // Broadcast to every listener, without arguments.
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path, item_interface, signal, nullptr,
                                  nullptr);
  }

  GObjectPtr<GDBusConnection> bus_;
  TrayHooks hooks_;
  std::string id_;
  std::string title_;
  // Built once at construction; every IconPixmap read shares it.
  GVariantPtr pixmaps_;
  std::optional<std::string> tooltip_;
  // Passed to every watcher registration call, so the destructor can cancel them.
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<DbusmenuServer> menu_server_;
  // Holds a reference to each current dbusmenu entry, so its signal handler can be cut later.
  std::vector<GObjectPtr<DbusmenuMenuitem>> entries_;
  std::vector<MenuItem> items_;
  PopupMenuPtr popup_;
  // Zero means not exported, and the destructor then skips unregistering.
  guint registration_ = 0;
  // Zero means no watch, and the destructor then skips unwatching.
  guint watch_ = 0;
};

} // namespace

// A synchronous question to the bus daemon with the default timeout; a failed call counts as no
// watcher.
bool watcher_on_bus(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (!reply)
    return false;
  GVariantPtr owned(reply);
  gboolean owned_now = FALSE;
  g_variant_get(reply, "(b)", &owned_now);
  return owned_now != FALSE;
}

// Fails before touching the bus when the picture cannot become a pixbuf. If start() fails, the
// tray is destroyed with registration_ and watch_ still zero.
Result<std::unique_ptr<Tray>> make_sni_tray(GObjectPtr<GDBusConnection> bus,
                                            const TrayConfig& config, const Picture& picture,
                                            TrayHooks hooks) {
  auto pixbuf = adopt(new_pixbuf(picture));
  if (!pixbuf)
    return Err{"the tray picture is not " + std::to_string(picture.width) + "x" +
               std::to_string(picture.height) + " RGBA"};
  auto tray = std::make_unique<SniTray>(std::move(bus), config, icon_pixmaps(pixbuf.get()),
                                        std::move(hooks));
  TRY(tray->start());
  return std::unique_ptr<Tray>(std::move(tray));
}

} // namespace platform::desktop
