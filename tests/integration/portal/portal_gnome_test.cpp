// The desktop portal client against the real thing: headless GNOME Shell 43 with
// xdg-desktop-portal-gnome (run under tests/support/with-gnome).
#include "gnome_desktop.hpp"
#include "platform/portal/remote_desktop.hpp"
#include "platform/portal/screenshot.hpp"
#include "platform/utf8.hpp"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::image::RgbaPicture;
using platform::portal::PointerButton;
using platform::portal::RemoteDesktopPortal;
using platform::portal::RemoteDesktopSettings;
using platform::portal::ScreenshotPortal;
using portal_test::DesktopUser;
using portal_test::TestWindow;

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;

portal_test::Rgb pixel(const RgbaPicture& picture, int x, int y) {
  const auto* p = picture.pixels.data() + (std::size_t(y) * picture.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// The number of pixels that differ from the test pattern.
std::size_t pattern_mismatches(const RgbaPicture& picture) {
  std::size_t wrong = 0;
  for (int y = 0; y < int(picture.height); ++y)
    for (int x = 0; x < int(picture.width); ++x)
      wrong += pixel(picture, x, y) != portal_test::pattern_at(x, y);
  return wrong;
}

// Takes pictures until one satisfies `wanted`; the compositor shows a change a frame or so after
// it is asked to.
RgbaPicture picture_when(ScreenshotPortal& portal,
                         const std::function<bool(const RgbaPicture&)>& wanted) {
  RgbaPicture picture;
  for (int attempt = 0; attempt < 15; ++attempt) {
    auto taken = portal.take_desktop_picture();
    EXPECT_TRUE(taken) << taken.error();
    if (!taken)
      break;
    picture = std::move(taken).value();
    if (wanted(picture))
      break;
  }
  return picture;
}

std::filesystem::path temp_folder() {
  auto folder =
      std::filesystem::temp_directory_path() / ("portal-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  return folder;
}

class PortalOnGnome : public ::testing::Test {
protected:
  void SetUp() override {
    portal_test::allow_screenshots();
    ASSERT_GE(window.wait_for_line("drawn"), 0);
  }

  TestWindow window;
  ScreenshotPortal screenshots;
};

TEST_F(PortalOnGnome, ScreenshotIsTheDesktopPixelExactAndLeavesNoFile) {
  const auto picture =
      picture_when(screenshots, [](const RgbaPicture& p) { return pattern_mismatches(p) == 0; });
  ASSERT_EQ(picture.width, unsigned(screen_width));
  ASSERT_EQ(picture.height, unsigned(screen_height));
  EXPECT_EQ(pattern_mismatches(picture), 0u);

  // The portal's own file is where GNOME keeps the user's screenshots; ours leave none there.
  auto file = screenshots.request_file();
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(std::filesystem::exists(file.value()));
  const auto folder = file.value().parent_path();
  std::filesystem::remove(file.value());
  ASSERT_TRUE(screenshots.take_desktop_picture());
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

TEST_F(PortalOnGnome, InputArrivesOnceTheUserAllowsRemoteInteraction) {
  const auto token_folder = temp_folder();
  RemoteDesktopPortal portal(RemoteDesktopSettings{.token_file = token_folder / "token"});
  auto opened = std::async(std::launch::async, [&] { return portal.open(); });

  // The dialog: monitor list, then the "Allow remote interaction" switch (off), with Share at the
  // top right, centred on the screen.
  const int switch_x = 1148, switch_y = 627, share_x = 1172, share_y = 428;
  const auto is_blue = [](portal_test::Rgb c) {
    return c[2] > 180 && c[0] < 100 && c[1] < 170;
  };
  const auto is_light = [](portal_test::Rgb c) {
    return c[0] > 200 && c[1] > 200 && c[2] > 200;
  };
  // Wait until the dialog has settled where it belongs (it appears with an animation).
  const auto dialog_ready = [&](const RgbaPicture& p) {
    return is_light(pixel(p, switch_x - 300, switch_y)) && is_blue(pixel(p, share_x, share_y)) &&
           !is_blue(pixel(p, switch_x - 17, switch_y));
  };
  ASSERT_TRUE(dialog_ready(picture_when(screenshots, dialog_ready))) << "no consent dialog";

  DesktopUser user;
  // To the top left corner, where the test window sees the pointer arrive, then to the point:
  // two motions sent at once may be merged before the corner stops the first.
  // The pointer goes to the top left corner, where the test window sees it arrive, and from there
  // by relative motion. The compositor drops events for a new device until it is set up: the
  // first motion is repeated until it shows.
  const auto from = window.lines().size();
  int seen = -1;
  for (int attempt = 0; attempt < 50 && seen < 0; ++attempt) {
    user.move_by(-10000, -10000);
    seen = window.wait_for_line_within("motion 0 0", from, 200ms);
  }
  ASSERT_GE(seen, 0) << "the pointer does not move";
  int pointer_x = 0, pointer_y = 0;
  const auto point_at = [&](int x, int y) {
    user.move_by(x - pointer_x, y - pointer_y);
    pointer_x = x;
    pointer_y = y;
  };
  const auto switched_on = [&](const RgbaPicture& p) {
    return is_blue(pixel(p, switch_x - 17, switch_y));
  };
  bool on = false;
  for (int attempt = 0; attempt < 3 && !on; ++attempt) {
    point_at(switch_x, switch_y);
    user.click_left();
    on = switched_on(picture_when(screenshots, switched_on));
  }
  ASSERT_TRUE(on) << "the switch did not turn on";
  point_at(share_x, share_y);
  user.click_left();

  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  auto result = opened.get();
  ASSERT_TRUE(result) << result.error();
  // Portal 1.16 keeps no consent across runs: nothing to store.
  EXPECT_FALSE(std::filesystem::exists(token_folder / "token"));

  // Pointer position and buttons.
  ASSERT_TRUE(portal.move_pointer(100, 200));
  EXPECT_GE(window.wait_for_line("motion 100 200"), 0);
  ASSERT_TRUE(portal.move_pointer(1919, 1079));
  EXPECT_GE(window.wait_for_line("motion 1919 1079"), 0);
  ASSERT_TRUE(portal.move_pointer(-50, 5000)); // kept on the screen
  EXPECT_GE(window.wait_for_line("motion 0 1079"), 0);
  for (const auto& [button, number] :
       {std::pair{PointerButton::left, 1}, {PointerButton::middle, 2}, {PointerButton::right, 3}}) {
    const auto from = window.lines().size();
    ASSERT_TRUE(portal.click(button));
    const int pressed = window.wait_for_line("press " + std::to_string(number), from);
    EXPECT_GE(pressed, 0) << number;
    EXPECT_GE(window.wait_for_line("release " + std::to_string(number), pressed + 1), 0);
  }

  // GNOME types a keysym only where the active layout has a key for it (mutter 43 drops the
  // rest): the US layout here. Keys reach the window once it has the keyboard focus, a moment
  // after the click: a probe key is typed until one arrives.
  int probed = -1;
  for (int attempt = 0; attempt < 50 && probed < 0; ++attempt) {
    const auto from = window.lines().size();
    ASSERT_TRUE(portal.type_text("#"));
    probed = window.wait_for_line("key 23", from, 200ms);
  }
  ASSERT_GE(probed, 0) << "no key reaches the window";
  const std::string texts[] = {"hello",  "Hello, World!", "a-b_c=d+e/f*g", "~`!@#$%^&()[]{}<>?|",
                               "line\n", "tab\tend",      "'\"\\;:,."};
  for (const auto& text : texts) {
    const auto from = window.lines().size();
    auto typed = portal.type_text(text);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(window.wait_for_text(from, platform::utf8_code_points(text).size()), text);
  }
}

} // namespace
