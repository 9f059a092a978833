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
#include "support/result_assertions.hpp"
#include "tools/desktop.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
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
    EXPECT_OK(taken);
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

// A copy of the part of `picture` at (x, y) of the given size.
RgbaImage part(const RgbaImage& picture, int x, int y, int width, int height) {
  RgbaImage cut{unsigned(width), unsigned(height), {}};
  if (x + width > int(picture.width) || y + height > int(picture.height))
    return cut;
  for (int row = y; row < y + height; ++row) {
    const auto* from = picture.pixels.data() + (std::size_t(row) * picture.width + x) * 4;
    cut.pixels.insert(cut.pixels.end(), from, from + std::size_t(width) * 4);
  }
  return cut;
}

class PortalOnGnome : public ::testing::Test {
protected:
  // The session has a second monitor for the test of scaled ones, switched off until then.
  static void SetUpTestSuite() { portal_test::set_monitor_layout({{"Meta-0", 0, 0, 1.0}}); }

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
  ASSERT_OK(file);
  ASSERT_TRUE(std::filesystem::exists(file.value()));
  const auto folder = file.value().parent_path();
  std::filesystem::remove(file.value());
  ASSERT_TRUE(screenshots.take_desktop_picture());
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

TEST_F(PortalOnGnome, InputToolsWorkOnceTheUserAllowsRemoteInteraction) {
  // The first input call asks the desktop, which shows its dialog; the test plays the user. It is
  // a key: the session's first pointer event comes once the user's own pointer is gone.
  auto opened = std::async(std::launch::async, [] { return tools::keyboard_type_blocking("#"); });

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

  std::optional<DesktopUser> user(std::in_place);
  // The pointer goes to the top left corner, where the test window sees it arrive, and from there
  // by relative motion. The compositor drops events for a new device until it is set up: the
  // first motion is repeated until it shows.
  const auto from = window.lines().size();
  int seen = -1;
  for (int attempt = 0; attempt < 50 && seen < 0; ++attempt) {
    user->move_by(-10000, -10000);
    seen = window.wait_for_line_within("motion 0 0", from, 200ms);
  }
  ASSERT_GE(seen, 0) << "the pointer does not move";
  int pointer_x = 0, pointer_y = 0;
  const auto point_at = [&](int x, int y) {
    user->move_by(x - pointer_x, y - pointer_y);
    pointer_x = x;
    pointer_y = y;
  };
  const auto switched_on = [&](const RgbaImage& p) {
    return is_blue(pixel(p, switch_x - 17, switch_y));
  };
  bool on = false;
  for (int attempt = 0; attempt < 3 && !on; ++attempt) {
    point_at(switch_x, switch_y);
    user->click_left();
    on = switched_on(picture_when(screenshots, switched_on));
  }
  ASSERT_TRUE(on) << "the switch did not turn on";
  point_at(share_x, share_y);
  user->click_left();

  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  const auto typed = opened.get();
  ASSERT_TRUE(typed.ok()) << typed.text();
  EXPECT_EQ(typed.text(), "Typed 1 chars");

  // Without the user's pointer the seat has none (there is no mouse here). GNOME then creates one
  // at the session's first pointer event and shows clients no pointer events until it is in
  // place: the first move must not be lost meanwhile.
  user.reset();
  bool pointer_gone = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !pointer_gone && std::chrono::steady_clock::now() < deadline;) {
    auto has_pointer = platform::wayland::seat_has_pointer(0ms);
    pointer_gone = has_pointer && !has_pointer.value();
    if (!pointer_gone)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pointer_gone) << "the user's pointer stays";
  const auto first_move = window.lines().size();
  EXPECT_EQ(tools::mouse_move_blocking(100, 200).text(), "Moved mouse to (100, 200)");
  EXPECT_GE(window.wait_for_line("motion 100 200", first_move), 0);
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

// Changes the session's monitors, and puts them back when done: the last test of the suite.
TEST_F(PortalOnGnome, ScreenshotOfAFractionallyScaledDisplayIsItsOwnPixels) {
  struct Restore {
    ~Restore() { portal_test::set_monitor_layout({{"Meta-0", 0, 0, 1.0}}); }
  } restore;
  // Meta-0, the first display, at scale 1.5 (1280x720 units) right of Meta-1 (640x480) at 1:
  // GNOME draws the whole desktop at its largest scale, so its picture is 2880x1080 pixels and
  // Meta-0's own 1920x1080 lie at 960 from its left edge.
  portal_test::set_monitor_layout({{"Meta-0", 640, 0, 1.5}, {"Meta-1", 0, 0, 1.0}});
  std::vector<platform::Display> displays;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       displays.size() != 2 && std::chrono::steady_clock::now() < deadline;) {
    if (auto listed = platform::list_displays())
      displays = listed.value();
    if (displays.size() != 2)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(displays.size(), 2u) << "the second monitor does not show";
  const auto& first = displays.front();
  ASSERT_EQ(first.x, 640);
  EXPECT_EQ(first.width, 1920u);
  EXPECT_EQ(first.height, 1080u);
  EXPECT_FLOAT_EQ(first.scale_factor, 1.5f);

  // The tool's picture is Meta-0's part of the desktop's; the two are taken one after the other,
  // and the clock in the top bar may change in between.
  platform::Runtime runtime;
  RgbaImage desktop, cut;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto taken = screenshots.take_desktop_picture();
    ASSERT_OK(taken);
    desktop = std::move(taken).value();
    const auto outcome = runtime.block_on(tools::screenshot());
    ASSERT_TRUE(outcome.ok()) << outcome.text();
    cut = decode_data_url(outcome.text());
    if (cut.pixels == part(desktop, 960, 0, 1920, 1080).pixels)
      break;
  }
  ASSERT_EQ(desktop.width, 2880u);
  ASSERT_EQ(desktop.height, 1080u);
  ASSERT_EQ(cut.width, 1920u);
  ASSERT_EQ(cut.height, 1080u);
  EXPECT_TRUE(cut.pixels == part(desktop, 960, 0, 1920, 1080).pixels);
}

} // namespace
