// The real program driven as a user drives it: the tray icon, clicks at what the window shows,
// the keyboard for the confirmation; the relay stand-in plays the relay service. Elements are
// found by the colours the page's style gives them, so the checks follow the layout rather
// than fixed coordinates.
#include "config/app_config.hpp"
#include "platform/protect.hpp"
#include "screen_driver.hpp"
#include "support/desktop/app_process.hpp"
#include "support/desktop/x_session.hpp"
#include "support/relay_standin.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using namespace test_support;
using namespace e2e_test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned left_button = 1;
constexpr unsigned right_button = 3;
// A point of the screen away from the window and the tray.
constexpr int outside_x = 5, outside_y = 1000;
constexpr int tolerance = 2;

// The page's palette.
constexpr Rgb background = rgb(0x0d1117);
constexpr Rgb card = rgb(0x161b22);
constexpr Rgb border = rgb(0x30363d);
constexpr Rgb accent = rgb(0x58a6ff);
constexpr Rgb green = rgb(0x3fb950);
constexpr Rgb red = rgb(0xf85149);
constexpr Rgb yellow = rgb(0xd29922);

// A translucent colour drawn over an opaque one.
constexpr Rgb over(Rgb colour, double alpha, Rgb below) {
  const auto mix = [&](std::uint8_t top, std::uint8_t bottom) {
    return static_cast<std::uint8_t>(top * alpha + bottom * (1 - alpha) + 0.5);
  };
  return {mix(colour.r, below.r), mix(colour.g, below.g), mix(colour.b, below.b)};
}

// Backgrounds of an active "Ask me" and "Always on" button, and of the warning banner. The
// "safe" badges share the "Always on" green; they sit in the left half, the controls in the right.
constexpr Rgb ask_me_active = over(yellow, 0.15, background);
constexpr Rgb always_on_active = over(green, 0.15, background);
constexpr Rgb banner = over(red, 0.08, background);

auto colour(Rgb wanted) {
  return [wanted](Rgb pixel) {
    return near(pixel, wanted, tolerance);
  };
}

const std::string endpoint = "https://ada.relay.corvane.app/mcp";
const std::string token = "tok-ada/1";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Regions of pixels that `match` accepts, at least `min_width` x `min_height`, largest first.
std::vector<Region> blocks_of(const Picture& picture, const std::function<bool(Rgb)>& match,
                              int min_width, int min_height) {
  std::vector<Region> found;
  for (const Region& r : picture.regions(match))
    if (r.width() >= min_width && r.height() >= min_height)
      found.push_back(r);
  return found;
}

std::vector<Region> blocks(const Picture& picture, Rgb wanted, int min_width, int min_height) {
  return blocks_of(picture, colour(wanted), min_width, min_height);
}

// Whether `picture` has a pixel of the colour `wanted` inside the box of `r`.
bool contains(const Picture& picture, const Region& r, Rgb wanted) {
  for (int y = r.top; y <= r.bottom; ++y)
    for (int x = r.left; x <= r.right; ++x)
      if (near(picture.at(x, y), wanted, tolerance))
        return true;
  return false;
}

// The active "Always on" buttons in the picture.
std::vector<Region> always_on_buttons(const Picture& picture) {
  std::vector<Region> found;
  for (const Region& r : blocks(picture, always_on_active, 20, 10))
    if (r.left > picture.width() / 2)
      found.push_back(r);
  return found;
}

// The dot at the header's right end, green once the page has heard "connected".
bool connected_dot(const Picture& picture) {
  constexpr int header_height = 50;
  for (const Region& r : blocks(picture, green, 4, 4))
    if (r.bottom < header_height && r.left > picture.width() / 2)
      return true;
  return false;
}

// The page is dark throughout; only the web view's own dialog is drawn light.
bool light(Rgb pixel) {
  return pixel.r > 200 && pixel.g > 200 && pixel.b > 200;
}

// Screenshots for a person to look at, when CORVANE_E2E_SCREENSHOTS names a folder.
void keep(const Picture& picture, const std::string& name) {
  if (const char* folder = std::getenv("CORVANE_E2E_SCREENSHOTS"))
    picture.save_png(std::filesystem::path(folder) / (name + ".png"));
}

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::install_test_ca();
    relay_.emplace(test_support::RelayOptions{.port = test_support::app_relay_port});
    // The test reads the settings file through the same profile folder as the app.
    profile_.emplace("HOME", home_.path().string());
  }

  // Where the one visible window of the app is on the screen, once it is shown.
  bool window_shown() {
    const auto windows = x_.visible_toplevels("Corvane");
    if (windows.size() != 1)
      return false;
    const auto g = x_.geometry(windows.front());
    area_ = {g.x, g.y, g.width, g.height};
    return true;
  }

  // The window's area once its picture has stopped changing.
  Picture settled() {
    auto picture = screen_.settled(area_);
    if (!picture)
      throw std::runtime_error("the window kept changing");
    return *std::move(picture);
  }

  void click(const Region& r) {
    x_.click(area_.x + r.centre_x(), area_.y + r.centre_y(), left_button);
  }
  void click(int px, int py) { x_.click(area_.x + px, area_.y + py, left_button); }

  // Takes the pointer off the window, so that no hover style stays on what is looked at.
  void pointer_away() { screen_.move_pointer(outside_x, outside_y); }

  void turn_wheel(Wheel direction, int notches) {
    screen_.scroll(area_.x + area_.width / 2, area_.y + area_.height / 2, direction, notches);
    pointer_away();
  }

  // Whether the endpoint card, the first thing in the page's middle part, is where it was before
  // any scrolling.
  bool at_top(const Picture& picture) const {
    for (const Region& r : blocks(picture, card, 200, 30))
      if (r.left == endpoint_card_.left && r.top == endpoint_card_.top &&
          r.bottom == endpoint_card_.bottom)
        return true;
    return false;
  }

  // Scrolls the page's middle part to one end. On a busy machine the web view may draw the
  // scroll well after the wheel turned, so a picture that merely stopped changing can still show
  // the page where it was: this waits until the page has left the top or is back there, and at
  // the bottom until a further turn of the wheel moves nothing.
  Picture scrolled(Wheel direction) {
    turn_wheel(direction, 15);
    const bool up = direction == Wheel::Up;
    Picture now;
    if (!eventually([&] { return at_top(now = settled()) == up; }))
      throw std::runtime_error(up ? "the page did not scroll to the top"
                                  : "the page did not scroll down");
    for (int turn = 0; !up && turn < 20; ++turn) {
      turn_wheel(direction, 3);
      Picture next = settled();
      if (next == now)
        return now;
      now = std::move(next);
    }
    if (!up)
      throw std::runtime_error("the page kept scrolling down");
    return now;
  }

  std::optional<config::AppConfig> saved_settings() {
    auto loaded = config::AppConfig::load();
    return loaded ? std::move(loaded).value() : std::nullopt;
  }

  ScratchDir home_{"corvane-shell"};
  std::optional<ScopedEnv> profile_;
  std::optional<test_support::RelayStandIn> relay_;
  XSession x_;
  ScreenDriver screen_;
  Area area_;
  Region endpoint_card_;
};

TEST_F(EndToEnd, RegisterServeAndAllowWritesFromTheWindow) {
  auto& relay = *relay_;
  relay.queue_register_reply(
      {.body = json{{"token", token}, {"username", "ada"}, {"plan", "free"}}.dump()});
  AppProcess app(home_.path());

  const auto icon = x_.ready_tray_icon();
  ASSERT_TRUE(icon.has_value()) << "the tray icon has no menu";
  const auto [icon_x, icon_y] = *icon;
  // Unregistered and set up: the window exists but is not shown.
  EXPECT_TRUE(x_.visible_toplevels("Corvane").empty());

  x_.click(icon_x, icon_y, left_button);
  ASSERT_TRUE(eventually([&] { return window_shown(); }));

  // Setup screen: the primary button is the one large block of the accent colour.
  std::vector<Region> buttons;
  ASSERT_TRUE(eventually([&] { return !(buttons = blocks(settled(), accent, 60, 20)).empty(); }))
      << "no \"Get started\" button";
  const Region get_started = buttons.front();
  EXPECT_NEAR(get_started.centre_x(), area_.width / 2, 2) << "the setup column is centred";
  keep(settled(), "setup-screen");

  // The button is drawn before the page's script has run; a click that early does nothing and
  // the user clicks again. Once the script runs the button is disabled, so no click registers
  // twice.
  std::optional<test_support::HttpRecord> registration;
  for (int attempt = 0; attempt < 10 && !registration; ++attempt) {
    click(get_started);
    registration = relay.wait_for_http_request(0, 2s);
  }
  ASSERT_TRUE(registration) << "no registration request";
  EXPECT_EQ(registration->method, "POST");
  EXPECT_EQ(registration->target, "/auth/register");
  const auto device_id = json::parse(registration->body).at("deviceId").get<std::string>();
  EXPECT_EQ(device_id.size(), 36u);

  const auto connection = relay.wait_for_connection(0, 15s);
  ASSERT_TRUE(connection) << "the app did not connect after registering";
  EXPECT_EQ(connection->token, token);

  // Main screen: the setup button is gone and the connected dot is green.
  // The dot pulses while connecting, so this waits on plain captures and settles afterwards.
  ASSERT_TRUE(eventually(
      [&] {
        const Picture now = screen_.capture(area_);
        return blocks(now, accent, 60, 20).empty() && connected_dot(now);
      },
      15s))
      << "the main screen with the connected state did not appear";
  const Picture main_screen = settled();
  keep(main_screen, "main-screen");
  const auto cards = blocks(main_screen, card, 200, 30);
  ASSERT_FALSE(cards.empty()) << "no endpoint card";
  endpoint_card_ = cards.front();

  const auto settings = saved_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->username, "ada");
  EXPECT_EQ(settings->token, token);
  EXPECT_EQ(settings->device_id, device_id);
  const auto file = json::parse(read_text(config::config_path()));
  EXPECT_TRUE(platform::is_protected(file.at("token").get<std::string>()));
  EXPECT_EQ(read_text(config::config_path()).find(token), std::string::npos);

  // A fresh registration has no stored modes: the controls in view show "Ask me".
  EXPECT_GE(blocks(main_screen, ask_me_active, 20, 10).size(), 2u);
  EXPECT_TRUE(always_on_buttons(main_screen).empty());

  // The endpoint address, read back through the "Copy" button: the button's outline is the
  // border-coloured ring inside the endpoint card.
  std::optional<Region> copy;
  for (const Region& r : main_screen.regions(colour(border)))
    if (r.left > endpoint_card_.left + 2 && r.right < endpoint_card_.right - 2 &&
        r.top > endpoint_card_.top && r.bottom < endpoint_card_.bottom && r.width() > 20)
      copy = r;
  ASSERT_TRUE(copy) << "no Copy button";
  click(*copy);
  EXPECT_TRUE(eventually([&] { return screen_.clipboard_text(1s) == endpoint; }))
      << "the clipboard does not hold the user's endpoint";

  // The relay calls a tool; the activity list shows a row with the tool name in the accent
  // colour where the empty notice was.
  const Picture before_call = scrolled(Wheel::Down);
  std::ofstream(home_.path() / "notes.txt") << "hello from ada\n";
  const auto answer =
      relay.request(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                    R"("params":{"name":"read_file","arguments":{"path":"~/notes.txt"}}})");
  ASSERT_TRUE(answer) << "no answer to tools/call";
  const auto reply = json::parse(*answer);
  EXPECT_EQ(reply.at("id"), 7);
  EXPECT_EQ(reply.at("result").at("isError"), false);
  EXPECT_EQ(reply.at("result").at("content").at(0).at("text"), "hello from ada\n");

  // Compared by colour rather than by any change: the scroll bar fades on its own.
  Picture with_activity;
  ASSERT_TRUE(eventually([&] {
    with_activity = settled();
    for (const Region& r : with_activity.regions(colour(accent)))
      if (!contains(before_call, r, accent))
        return true;
    return false;
  })) << "no activity row appeared";
  keep(with_activity, "main-screen-activity");

  // "Always on" for Write files: the first control from the top, the button right of its active
  // "Ask me", up to the control's outline.
  const Picture top = scrolled(Wheel::Up);
  auto asks = blocks(top, ask_me_active, 20, 10);
  ASSERT_FALSE(asks.empty());
  const Region ask = *std::ranges::min_element(asks, {}, &Region::top);
  int outline = ask.right + 3;
  while (outline < top.width() && !near(top.at(outline, ask.centre_y()), border, tolerance))
    ++outline;
  ASSERT_LT(outline, top.width()) << "no outline right of \"Ask me\"";
  click((ask.right + outline) / 2, ask.centre_y());

  // The web view draws the confirmation over the page as a light box; Return answers OK.
  const auto confirmation = [](const Picture& p) {
    return !blocks_of(p, light, 200, 100).empty();
  };
  Picture asking;
  ASSERT_TRUE(eventually([&] { return confirmation(asking = settled()); })) << "no confirmation";
  keep(asking, "confirmation");
  screen_.press_key("Return");
  ASSERT_TRUE(eventually([&] { return !confirmation(screen_.capture(area_)); }))
      << "the confirmation stayed open";

  ASSERT_TRUE(eventually([&] {
    const auto s = saved_settings();
    return s && s->tool_auth_modes.contains("write_file") &&
           s->tool_auth_modes.at("write_file") == config::ToolAuthMode::PreAuthorized;
  })) << "the settings file did not take \"Always on\"";
  const auto after = saved_settings();
  EXPECT_EQ(after->tool_auth_modes.size(), 1u);
  EXPECT_EQ(after->token, token);
  EXPECT_TRUE(platform::is_protected(
      json::parse(read_text(config::config_path())).at("token").get<std::string>()));

  // The button shows the new mode and the warning banner appears below the tools.
  pointer_away();
  ASSERT_TRUE(eventually([&] {
    const auto ons = always_on_buttons(settled());
    return ons.size() == 1 && ons.front().left > ask.right && ons.front().top <= ask.bottom &&
           ons.front().bottom >= ask.top;
  })) << "\"Always on\" is not shown as active";
  const Picture bottom = scrolled(Wheel::Down);
  EXPECT_FALSE(blocks(bottom, banner, 200, 20).empty()) << "no warning banner";
  keep(bottom, "main-screen-banner");

  EXPECT_TRUE(app.running());
  // Through start-up, the tray, the window, a registration and a tool call the program wrote
  // nothing but its own "[ws]" lines to standard error; nor did the libraries it uses.
  std::istringstream errors(app.stderr_text());
  for (std::string line; std::getline(errors, line);)
    EXPECT_TRUE(line.starts_with("[ws] ")) << "on standard error: " << line;
}

// Corvane started again while it runs, as from a launcher: the second start hands over to the
// running one, whose window opens, and ends; the relay and the tray still see one Corvane. Once
// that one has quit, or crashed, the next start runs.
TEST_F(EndToEnd, StartingAgainOpensTheRunningOnesWindow) {
  auto& relay = *relay_;
  const config::AppConfig settings{.device_id = "3f1c6b1e-8d0a-4b8e-9a57-2f2b6b8d1c11",
                                   .username = "ada",
                                   .token = token,
                                   .plan = "free",
                                   .tool_auth_modes = {},
                                   .enabled_tools = {}};
  ASSERT_OK(settings.save());
  const std::string saved = read_text(config::config_path());

  AppProcess first(home_.path());
  const auto icon = x_.ready_tray_icon();
  ASSERT_TRUE(icon.has_value()) << "the tray icon has no menu";
  ASSERT_TRUE(relay.wait_for_connection(0, 20s)) << "the first start did not connect";
  EXPECT_TRUE(x_.visible_toplevels("Corvane").empty());

  AppProcess second(home_.path());
  EXPECT_EQ(second.wait_for_exit(10s), 0) << "the second start did not end with 0";
  EXPECT_EQ(second.stderr_text(), "");

  ASSERT_TRUE(eventually([&] { return window_shown(); }))
      << "the running one's window stayed hidden";
  ASSERT_TRUE(eventually([&] { return connected_dot(screen_.capture(area_)); }))
      << "the window does not show the connected page";
  keep(settled(), "started-again");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(relay.upgrade_requests().size(), 1u);
  EXPECT_EQ(x_.tray_icons().size(), 1u);
  EXPECT_EQ(read_text(config::config_path()), saved);

  ASSERT_TRUE(x_.choose_from_tray_menu(*icon, 1)) << "no \"Quit\"";
  ASSERT_EQ(first.wait_for_exit(), 0);
  std::optional<AppProcess> after_quit(std::in_place, home_.path());
  ASSERT_TRUE(relay.wait_for_connection(1, 20s)) << "the start after \"Quit\" did not connect";

  after_quit.reset(); // killed: a crash
  AppProcess after_crash(home_.path());
  EXPECT_TRUE(relay.wait_for_connection(2, 20s)) << "the start after a crash did not connect";
}

} // namespace
