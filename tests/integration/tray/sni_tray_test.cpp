// The program's StatusNotifierItem, with the test as the tray panel on a private session bus:
// registration (again after the panel comes back), the icon's properties, the clicks, the
// dbusmenu menu and the tooltip that follows the connection. The window is watched on Xvfb.
#include "config/app_config.hpp"
#include "panel_standin.hpp"
#include "support/desktop/app_process.hpp"
#include "support/desktop/x_session.hpp"
#include "support/relay_standin.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace {

using namespace test_support;
using namespace tray_test;

std::vector<std::uint8_t> tray_picture_argb() {
  const std::string path = std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/icons/tray-icon.png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  EXPECT_NE(pixbuf, nullptr);
  std::vector<std::uint8_t> argb;
  if (!pixbuf)
    return argb;
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guint8* p = pixels + y * stride + x * 4;
      argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
    }
  g_object_unref(pixbuf);
  return argb;
}

std::string string_property(GVariant* properties, const char* name) {
  const char* value = nullptr;
  return g_variant_lookup(properties, name, "&s", &value) ? value : "<absent>";
}

class SniTray : public ::testing::Test {
protected:
  bool window_visible() { return !x_.visible_toplevels("Corvane").empty(); }

  PanelStandIn panel_;
  XSession x_;
};

TEST_F(SniTray, RegistersWithThePanelAndShowsTheTrayPicture) {
  ASSERT_TRUE(panel_.own_watcher_name());
  ScratchDir home{"corvane-shell"};
  AppProcess app(home.path());
  ASSERT_TRUE(panel_.wait_for_registrations(1)) << "the item never registered";
  const ItemAddress item = panel_.registrations().front();
  EXPECT_EQ(item.path, "/StatusNotifierItem");

  GVariant* properties = panel_.item_properties(item);
  ASSERT_NE(properties, nullptr);
  EXPECT_EQ(string_property(properties, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(properties, "Id"), "com.dembra.corvane");
  EXPECT_EQ(string_property(properties, "Title"), "Corvane");
  EXPECT_EQ(string_property(properties, "Status"), "Active");
  gboolean is_menu = TRUE;
  EXPECT_TRUE(g_variant_lookup(properties, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  const char* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(properties, "Menu", "&o", &menu_path));
  EXPECT_STRNE(menu_path, "/");
  g_variant_unref(properties);

  // The drawn 32-pixel picture as it is, beside scaled copies in the sizes panels draw at.
  const auto pixmaps = panel_.icon_pixmaps(item);
  std::vector<int> sizes;
  for (const auto& pixmap : pixmaps) {
    sizes.push_back(pixmap.width);
    EXPECT_EQ(pixmap.height, pixmap.width);
    EXPECT_EQ(pixmap.argb.size(), static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
  const auto drawn = std::find_if(pixmaps.begin(), pixmaps.end(),
                                  [](const Pixmap& pixmap) { return pixmap.width == 32; });
  ASSERT_NE(drawn, pixmaps.end());
  EXPECT_EQ(drawn->argb, tray_picture_argb());

  // No tooltip before the connection task reports (there are no settings here).
  const auto tooltip = panel_.tooltip(item);
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(tooltip->title, "");
  // One icon only: the XEmbed host beside the panel gets none.
  EXPECT_FALSE(x_.tray_icon());
  EXPECT_TRUE(app.running());
}

TEST_F(SniTray, ClicksAndMenuFollowTheTrayRules) {
  ASSERT_TRUE(panel_.own_watcher_name());
  ScratchDir home{"corvane-shell"};
  AppProcess app(home.path());
  ASSERT_TRUE(panel_.wait_for_registrations(1));
  const ItemAddress item = panel_.registrations().front();
  EXPECT_FALSE(window_visible());

  // Activate is the left click: it shows the hidden window and hides the visible one.
  ASSERT_TRUE(panel_.call_item(item, "Activate", 10, 10));
  EXPECT_TRUE(panel_.until([&] { return window_visible(); }));
  ASSERT_TRUE(panel_.call_item(item, "Activate", 10, 10));
  EXPECT_TRUE(panel_.until([&] { return !window_visible(); }));

  // The middle click leaves the window alone; the round trip of a later call shows it was seen.
  ASSERT_TRUE(panel_.call_item(item, "SecondaryActivate", 10, 10));
  ASSERT_TRUE(panel_.scroll(item, 1, "vertical"));
  EXPECT_FALSE(window_visible());

  const auto entries = panel_.menu(item, "/MenuBar");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Corvane");
  EXPECT_EQ(entries[1].label, "Quit");
  EXPECT_TRUE(entries[0].enabled && entries[1].enabled);

  ASSERT_TRUE(panel_.click_menu_entry(item, "/MenuBar", entries[0].id));
  EXPECT_TRUE(panel_.until([&] { return window_visible(); }));
  // "Open Corvane" on a visible window keeps it visible.
  ASSERT_TRUE(panel_.click_menu_entry(item, "/MenuBar", entries[0].id));
  ASSERT_TRUE(panel_.call_item(item, "SecondaryActivate", 10, 10));
  EXPECT_TRUE(window_visible());

  ASSERT_TRUE(panel_.click_menu_entry(item, "/MenuBar", entries[1].id));
  EXPECT_EQ(app.wait_for_exit(), 0);
}

TEST_F(SniTray, ContextMenuOpensTheMenuAtThePointerOnX11) {
  ASSERT_TRUE(panel_.own_watcher_name());
  ScratchDir home{"corvane-shell"};
  AppProcess app(home.path());
  ASSERT_TRUE(panel_.wait_for_registrations(1));
  const ItemAddress item = panel_.registrations().front();
  x_.click(600, 400, 1); // puts the pointer where the menu will open
  ASSERT_TRUE(panel_.call_item(item, "ContextMenu", 600, 400));
  std::vector<XWindow> menus;
  ASSERT_TRUE(panel_.until([&] { return !(menus = x_.popups()).empty(); }));
  EXPECT_FALSE(window_visible());
  const auto g = x_.geometry(menus.front());
  x_.click(g.x + g.width / 2, g.y + g.height / 4, 1); // "Open Corvane"
  EXPECT_TRUE(panel_.until([&] { return window_visible(); }));
}

TEST_F(SniTray, APanelThatComesBackGetsTheIconAgain) {
  // No panel at start: the item waits for one.
  ScratchDir home{"corvane-shell"};
  AppProcess app(home.path());
  ASSERT_TRUE(panel_.own_watcher_name());
  ASSERT_TRUE(panel_.wait_for_registrations(1));
  ASSERT_TRUE(panel_.release_watcher_name());
  ASSERT_TRUE(panel_.own_watcher_name());
  ASSERT_TRUE(panel_.wait_for_registrations(2));
  EXPECT_EQ(panel_.registrations()[1].service, panel_.registrations()[0].service);
  const auto entries = panel_.menu(panel_.registrations()[1], "/MenuBar");
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(panel_.click_menu_entry(panel_.registrations()[1], "/MenuBar", entries[1].id));
  EXPECT_EQ(app.wait_for_exit(), 0);
}

TEST_F(SniTray, TooltipFollowsTheConnection) {
  ASSERT_TRUE(panel_.own_watcher_name());
  test_support::install_test_ca();
  test_support::RelayStandIn relay({.port = 47443});
  ScratchDir home{"corvane-shell"};
  {
    ScopedEnv profile("HOME", home.path().string());
    config::AppConfig settings{.device_id = "3f1c6b1e-8d0a-4b8e-9a57-2f2b6b8d1c11",
                               .username = "ada",
                               .token = "tok",
                               .plan = "free",
                               .tool_auth_modes = {},
                               .enabled_tools = {}};
    const auto saved = settings.save();
    ASSERT_OK(saved);
  }

  AppProcess app(home.path());
  ASSERT_TRUE(panel_.wait_for_registrations(1));
  const ItemAddress item = panel_.registrations().front();
  ASSERT_TRUE(relay.wait_for_connection(0, std::chrono::seconds(20)));
  // "Connecting…" then "Connected", each announced with NewToolTip.
  EXPECT_TRUE(panel_.until([&] {
    const auto tooltip = panel_.tooltip(item);
    return tooltip && tooltip->title == "Corvane — Connected";
  }));
  EXPECT_TRUE(panel_.until([&] { return panel_.new_tooltip_signals() >= 2; }));
  EXPECT_EQ(panel_.tooltip(item)->description, "");
}

} // namespace
