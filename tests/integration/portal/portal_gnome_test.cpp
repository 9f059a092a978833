// The desktop tools on GNOME, where the desktop portal serves them: headless GNOME Shell 43 with
// xdg-desktop-portal-gnome (run under tests/support/with-gnome).
#include "gnome_desktop.hpp"
#include "platform/base64.hpp"
#include "platform/image/png_read.hpp"
#include "platform/paths.hpp"
#include "platform/portal/screenshot.hpp"
#include "platform/runtime.hpp"
#include "platform/session/facilities.hpp"
#include "platform/utf8.hpp"
#include "platform/wayland/seat_keymap.hpp"
#include "tools/desktop.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <png.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::RgbaImage;
using platform::portal::ScreenshotPortal;
using portal_test::DesktopUser;
using portal_test::TestWindow;

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;

portal_test::Rgb pixel(const RgbaImage& picture, int x, int y) {
  const auto* p = picture.pixels.data() + (std::size_t(y) * picture.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// The number of pixels that differ from the test pattern.
std::size_t pattern_mismatches(const RgbaImage& picture) {
  std::size_t wrong = 0;
  for (int y = 0; y < int(picture.height); ++y)
    for (int x = 0; x < int(picture.width); ++x)
      wrong += pixel(picture, x, y) != portal_test::pattern_at(x, y);
  return wrong;
}

// Takes pictures until one satisfies `wanted`; the compositor shows a change a frame or so after
// it is asked to.
RgbaImage picture_when(ScreenshotPortal& portal,
                       const std::function<bool(const RgbaImage&)>& wanted) {
  RgbaImage picture;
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

RgbaImage decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  const auto bytes = platform::decode_base64(std::string_view(url).substr(prefix.size()))
                         .value_or(std::vector<std::uint8_t>{});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  RgbaImage decoded;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG";
    return decoded;
  }
  image.format = PNG_FORMAT_RGBA;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr));
  return decoded;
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
  // Wait until the window shows, then take the tool's picture.
  picture_when(screenshots, [](const RgbaImage& p) { return pattern_mismatches(p) == 0; });
  platform::Runtime runtime;
  const auto outcome = runtime.block_on(tools::screenshot());
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  const auto picture = decode_data_url(outcome.text());
  ASSERT_EQ(picture.width, unsigned(screen_width));
  ASSERT_EQ(picture.height, unsigned(screen_height));
  EXPECT_EQ(pattern_mismatches(picture), 0u);
  const auto info = runtime.block_on(tools::get_screen_info());
  ASSERT_TRUE(info.ok()) << info.text();
  EXPECT_NE(info.text().find("\"width\": 1920"), std::string::npos) << info.text();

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

TEST_F(PortalOnGnome, InputToolsWorkOnceTheUserAllowsRemoteInteraction) {
  // The first input call asks the desktop, which shows its dialog; the test plays the user.
  auto opened = std::async(std::launch::async, [] { return tools::mouse_move_blocking(100, 200); });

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
  const auto dialog_ready = [&](const RgbaImage& p) {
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
  const auto switched_on = [&](const RgbaImage& p) {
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
  const auto moved = opened.get();
  ASSERT_TRUE(moved.ok()) << moved.text();
  EXPECT_EQ(moved.text(), "Moved mouse to (100, 200)");
  EXPECT_GE(window.wait_for_line("motion 100 200"), 0);
  // Portal 1.16 keeps no consent across runs: nothing to store.
  EXPECT_FALSE(std::filesystem::exists(platform::profile_folder().value() / ".corvane" /
                                       "remote-desktop.token"));

  // Later calls use the same session: no second dialog.
  EXPECT_EQ(tools::mouse_move_blocking(1919, 1079).text(), "Moved mouse to (1919, 1079)");
  EXPECT_GE(window.wait_for_line("motion 1919 1079"), 0);
  EXPECT_TRUE(tools::mouse_move_blocking(-50, 5000).ok()); // kept on the screen
  EXPECT_GE(window.wait_for_line("motion 0 1079"), 0);
  struct Click {
    const char* button;
    bool twice;
    int number;
  };
  for (const auto& click :
       {Click{"left", false, 1}, Click{"middle", false, 2}, Click{"right", false, 3},
        Click{"Right", false, 1}, Click{"left", true, 1}}) {
    const auto from = window.lines().size();
    const auto clicked = tools::mouse_click_blocking(click.button, click.twice);
    EXPECT_EQ(clicked.text(), std::string("Clicked ") + click.button);
    const auto press = "press " + std::to_string(click.number);
    const auto release = "release " + std::to_string(click.number);
    int seen = window.wait_for_line(press, from);
    EXPECT_GE(seen, 0) << click.button;
    seen = window.wait_for_line(release, seen + 1);
    EXPECT_GE(seen, 0) << click.button;
    if (click.twice) {
      seen = window.wait_for_line(press, seen + 1);
      EXPECT_GE(seen, 0) << "second click";
      EXPECT_GE(window.wait_for_line(release, seen + 1), 0) << "second click";
    }
  }

  // Keys reach the window once it has the keyboard focus, a moment after the click: a probe key
  // is typed until one arrives.
  int probed = -1;
  for (int attempt = 0; attempt < 50 && probed < 0; ++attempt) {
    const auto from = window.lines().size();
    ASSERT_TRUE(tools::keyboard_type_blocking("#").ok());
    probed = window.wait_for_line("key 23", from, 200ms);
  }
  ASSERT_GE(probed, 0) << "no key reaches the window";

  // GNOME types a keysym only where the layout in effect has a key for it, and drops the rest
  // while answering success: text with such a character is refused whole. The text typed after
  // a refusal is all the window sees, so nothing of the refused one arrived.
  struct Typing {
    std::string text;
    std::string refused; // the character named in the error; empty when the text is typed
  };
  const auto type_table = [&](const std::vector<Typing>& table) {
    for (const auto& typing : table) {
      const auto from = window.lines().size();
      const auto outcome = tools::keyboard_type_blocking(typing.text);
      if (typing.refused.empty()) {
        const auto count = platform::utf8_code_points(typing.text).size();
        EXPECT_EQ(outcome.text(), "Typed " + std::to_string(count) + " chars");
        EXPECT_EQ(window.wait_for_text(from, count), typing.text);
        continue;
      }
      EXPECT_FALSE(outcome.ok()) << typing.text;
      EXPECT_EQ(outcome.text(), "keyboard: the desktop's keyboard layout has no key for \"" +
                                    typing.refused + "\"");
      ASSERT_TRUE(tools::keyboard_type_blocking("!").ok());
      EXPECT_EQ(window.wait_for_text(from, 1), "!") << typing.text;
    }
  };
  type_table({{"hello", ""},
              {"Hello, World!", ""},
              {"a-b_c=d+e/f*g", ""},
              {"~`!@#$%^&()[]{}<>?|", ""},
              {"line\n", ""},
              {"tab\tend", ""},
              {"'\"\\;:,.", ""},
              {"5 €", ""}, // the keymap's Euro key
              {"Grüße", "ü"},
              {"abc Ω", "Ω"},
              {"café", "é"},
              {"smile 😀", "😀"}});

  // The layout follows the desktop's input source: German has the umlauts, and € @ { } \ on
  // the third level (AltGr); the fourth (Shift+AltGr) GNOME cannot type.
  ASSERT_EQ(std::system("gsettings set org.gnome.desktop.input-sources sources "
                        "\"[('xkb', 'de')]\""),
            0);
  bool german = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !german && std::chrono::steady_clock::now() < deadline;) {
    auto keymap = platform::wayland::seat_keymap(0ms);
    german = keymap && keymap.value() &&
             std::string(xkb_keymap_layout_get_name(keymap.value().get(), 0)) == "German";
    if (!german)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(german) << "the keymap did not change";
  type_table({{"Grüße, Ärger, Öl", ""},
              {"€ @ {} [] \\ | ~", ""},
              {"yz YZ", ""},
              {"¿Qué?", "¿"},
              {"Ω", "Ω"}});
}

} // namespace
