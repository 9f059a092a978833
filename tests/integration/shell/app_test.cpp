// The whole program under a display with a tray host: start-up, tray icon, menu, window.
#include "config/app_config.hpp"
#include "support/desktop/app_process.hpp"
#include "support/desktop/x_session.hpp"
#include "support/relay_standin.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace test_support;
using namespace std::chrono_literals;

constexpr unsigned left_button = 1;
constexpr unsigned right_button = 3;

// The one visible top-level "Corvane" window, if there is exactly one.
std::optional<XWindow> visible_main(XSession& x) {
  const auto windows = x.visible_toplevels("Corvane");
  if (windows.size() != 1)
    return std::nullopt;
  return windows.front();
}

using Point = std::pair<int, int>;

void click_at(XSession& x, Point at, unsigned button) {
  x.click(at.first, at.second, button);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Shell, StartsInTheTrayAndTheIconTogglesTheWindow) {
  ScratchDir home{"corvane-shell"};
  AppProcess app(home.path());
  XSession x;

  std::optional<Point> icon;
  ASSERT_TRUE((icon = x.ready_tray_icon()).has_value()) << "no tray icon with a menu";
  EXPECT_TRUE(x.visible_toplevels("Corvane").empty());

  click_at(x, *icon, left_button);
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = visible_main(x)).has_value(); }));
  const auto g = x.geometry(*window);
  EXPECT_EQ(g.width, 380);
  EXPECT_EQ(g.height, 560);
  EXPECT_EQ(g.x, (1920 - 380) / 2);
  EXPECT_EQ(g.y, (1080 - 560) / 2);
  EXPECT_TRUE(eventually([&] { return x.has_focus(*window); }));

  click_at(x, *icon, left_button);
  EXPECT_TRUE(eventually([&] { return x.visible_toplevels("Corvane").empty(); }));

  // Right and middle clicks leave the window alone; the right one opens the menu.
  click_at(x, *icon, 2);
  click_at(x, *icon, right_button);
  ASSERT_TRUE(eventually([&] { return !x.popups().empty(); }));
  EXPECT_TRUE(x.visible_toplevels("Corvane").empty());
  x.click(5, 1000, left_button); // dismisses the menu
  ASSERT_TRUE(eventually([&] { return x.popups().empty(); }));

  // Without settings nothing is written to the profile folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvane"));
  EXPECT_TRUE(app.running());
}

TEST(Shell, OpenCorvaneShowsCloseHidesQuitEnds) {
  ScratchDir home{"corvane-shell"};
  AppProcess app(home.path());
  XSession x;
  std::optional<Point> icon;
  ASSERT_TRUE((icon = x.ready_tray_icon()).has_value()) << "no tray icon with a menu";

  ASSERT_TRUE(x.choose_from_tray_menu(*icon, 0));
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = visible_main(x)).has_value(); }));
  EXPECT_TRUE(eventually([&] { return x.has_focus(*window); }));

  // "Open Corvane" on a visible window keeps it visible.
  ASSERT_TRUE(x.choose_from_tray_menu(*icon, 0));
  ASSERT_TRUE(eventually([&] { return visible_main(x) == window; }));

  x.request_close(*window);
  ASSERT_TRUE(eventually([&] { return x.visible_toplevels("Corvane").empty(); }));
  // A second close request while hidden changes nothing.
  x.request_close(*window);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(x.visible_toplevels("Corvane").empty());

  // The same window comes back.
  click_at(x, *icon, left_button);
  ASSERT_TRUE(eventually([&] { return visible_main(x) == window; }));

  ASSERT_TRUE(x.choose_from_tray_menu(*icon, 1));
  EXPECT_EQ(app.wait_for_exit(), 0);
}

// Without a session bus no start can tell that another one runs: each starts as before, with an
// XEmbed icon of its own.
TEST(Shell, WithoutASessionBusEveryStartRuns) {
  ScratchDir home{"corvane-shell"};
  std::optional<ScopedEnv> no_bus(std::in_place, "DBUS_SESSION_BUS_ADDRESS",
                                  "unix:path=" + (home.path() / "no-bus").string());
  AppProcess first(home.path());
  XSession x;
  ASSERT_TRUE(x.ready_tray_icon().has_value()) << "the first start has no tray icon";
  AppProcess second(home.path());
  no_bus.reset();
  EXPECT_TRUE(eventually([&] { return x.tray_icons().size() == 2; }));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
  EXPECT_EQ(first.stderr_text(), "");
  EXPECT_EQ(second.stderr_text(), "");
}

TEST(Shell, BrokenSettingsStartUnregisteredWithoutAMessage) {
  ScratchDir home{"corvane-shell"};
  const auto settings = home.path() / ".corvane" / "app-config.json";
  std::filesystem::create_directories(settings.parent_path());
  const std::string broken = "{\"device_id\": \"d\", \"username\": ";
  std::ofstream(settings) << broken;

  AppProcess app(home.path());
  XSession x;
  std::optional<Point> icon;
  ASSERT_TRUE((icon = x.ready_tray_icon()).has_value()) << "no tray icon with a menu";
  ASSERT_TRUE(x.choose_from_tray_menu(*icon, 1));
  EXPECT_EQ(app.wait_for_exit(), 0);
  EXPECT_EQ(app.stderr_text(), "");
  EXPECT_EQ(read_file(settings), broken);
}

TEST(Shell, WithSettingsConnectsToTheRelayAboutHalfASecondAfterStart) {
  test_support::install_test_ca();
  test_support::RelayStandIn relay({.port = test_support::app_relay_port});
  ScratchDir home{"corvane-shell"};
  {
    // The settings file as the app writes it, made under the temporary profile folder.
    ScopedEnv profile("HOME", home.path().string());
    config::AppConfig settings{.device_id = "3f1c6b1e-8d0a-4b8e-9a57-2f2b6b8d1c11",
                               .username = "ada",
                               .token = "tok en/1",
                               .plan = "free",
                               .tool_auth_modes = {},
                               .enabled_tools = {}};
    const auto saved = settings.save();
    ASSERT_OK(saved);
  }

  AppProcess app(home.path());
  const auto connection = relay.wait_for_connection(0, 20s);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->token, "tok en/1");
  EXPECT_GE(connection->at - app.started(), 500ms);

  XSession x;
  EXPECT_TRUE(x.visible_toplevels("Corvane").empty());
}

} // namespace
