#pragma once
// A tray panel's side of the StatusNotifierItem protocol on the session bus, as a test drives it:
// owns org.kde.StatusNotifierWatcher (and can give it up and take it again), records the items
// that register, and reads and calls an item and its dbusmenu the way panels do. Main thread;
// the waits run the thread's default main context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <vector>

namespace tray_test {

// Where a registered item lives.
struct ItemAddress {
  std::string service;
  std::string path;
};

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

struct ToolTip {
  std::string title;
  std::string description;
};

struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  bool enabled = true;
};

class PanelStandIn {
public:
  PanelStandIn();
  ~PanelStandIn();
  PanelStandIn(const PanelStandIn&) = delete;
  PanelStandIn& operator=(const PanelStandIn&) = delete;

  // Takes the watcher's name and returns once the bus has given it to us.
  bool own_watcher_name();
  // Gives the name up and returns once nobody owns it.
  bool release_watcher_name();

  const std::vector<ItemAddress>& registrations() const { return registrations_; }
  // Runs the main context until `count` items have registered.
  bool wait_for_registrations(std::size_t count);

  // org.freedesktop.DBus.Properties.GetAll of the item; nullptr on failure (caller unrefs).
  GVariant* item_properties(const ItemAddress& item);
  std::vector<Pixmap> icon_pixmaps(const ItemAddress& item);
  std::optional<ToolTip> tooltip(const ItemAddress& item);
  // Calls one of the item's methods that take (x, y).
  bool call_item(const ItemAddress& item, const char* method, int x, int y);
  bool scroll(const ItemAddress& item, int delta, const char* orientation);
  // How many NewToolTip signals have arrived from any item.
  int new_tooltip_signals() const { return new_tooltip_signals_; }

  // The menu as panels read it before they open it: AboutToShow(0), then GetLayout(0, -1, []).
  std::vector<MenuEntry> menu(const ItemAddress& item, const std::string& menu_path);
  bool click_menu_entry(const ItemAddress& item, const std::string& menu_path, std::int32_t id);

  // Runs the main context until `condition` holds or the time is up.
  bool until(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
  static void on_method_call(GDBusConnection*, const char* sender, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError**, gpointer self);

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  guint tooltip_subscription_ = 0;
  bool name_owned_ = false;
  std::vector<ItemAddress> registrations_;
  int new_tooltip_signals_ = 0;
};

} // namespace tray_test
