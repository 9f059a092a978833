// The desktop portal client against a stand-in of the portal on a private session bus: the
// answers a real desktop cannot be made to give on demand.
#include "platform/image/png.hpp"
#include "platform/portal/remote_desktop.hpp"
#include "platform/portal/screenshot.hpp"
#include "support/portal_standin.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using platform::RgbaImage;
using platform::portal::LogicalArea;
using platform::portal::PointerButton;
using platform::portal::RemoteDesktopPortal;
using platform::portal::RemoteDesktopSettings;
using platform::portal::ScreenshotPortal;
using portal_test::PortalStandin;
using portal_test::PrivateSessionBus;
using portal_test::Reply;
using Clock = std::chrono::steady_clock;

class TempFolder {
public:
  TempFolder() {
    char name[] = "/tmp/portal-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_prefix(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::count_if(calls.begin(), calls.end(),
                       [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

// --- Screenshot ---

TEST(ScreenshotPortal, ReadsThePictureAndRemovesThePortalsFile) {
  PrivateSessionBus bus;
  TempFolder folder;
  const auto file = folder.path() / "Screenshot.png";
  const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0,  255, 255,
                                            1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11,  12};
  auto png = platform::image::encode_png_rgba(pixels, 3, 2);
  ASSERT_TRUE(png);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.value().data()),
             std::streamsize(png.value().size()));
  PortalStandin::Script script;
  script.screenshot_uri = "file://" + file.string();
  PortalStandin portal(script);

  ScreenshotPortal screenshots;
  auto picture = screenshots.take_desktop_picture();
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture.value().width, 3u);
  EXPECT_EQ(picture.value().height, 2u);
  EXPECT_EQ(picture.value().pixels, pixels);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(portal.calls(), std::vector<std::string>{"Screenshot interactive=false"});
}

TEST(ScreenshotPortal, RefusalAnswersAtOnceAndSilenceWithinTheBound) {
  struct Case {
    const char* name;
    Reply reply;
  };
  for (const auto& [name, reply] : {Case{"cancelled", Reply{1u}}, Case{"refused", Reply{2u}},
                                    Case{"silent", Reply{std::nullopt}}}) {
    PrivateSessionBus bus;
    PortalStandin::Script script;
    script.screenshot = reply;
    PortalStandin portal(script);
    ScreenshotPortal screenshots(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    auto picture = screenshots.take_desktop_picture();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(picture) << name;
    EXPECT_EQ(picture.error(), "screenshot: the desktop did not allow the screenshot") << name;
    if (reply.code) {
      EXPECT_LT(took, 300ms) << name;
    } else {
      EXPECT_GE(took, 300ms) << name;
      EXPECT_LT(took, 3s) << name;
      // The dialog is taken down rather than left waiting for nobody.
      EXPECT_TRUE(portal.wait_for_call("Request.Close")) << name;
    }
  }
}

TEST(ScreenshotPortal, MissingPortalIsAClearError) {
  PrivateSessionBus bus;
  ScreenshotPortal screenshots;
  auto picture = screenshots.take_desktop_picture();
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().rfind("screenshot: the desktop portal is not available: ", 0), 0u)
      << picture.error();
}

TEST(ScreenshotPortal, CropsTheFirstDisplayOutOfTheDesktopPicture) {
  // A picture whose pixel (x, y) holds x and y, of a desktop of the given logical extent.
  const auto desktop_picture = [](std::uint32_t width, std::uint32_t height) {
    RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        auto* p = &picture.pixels[(std::size_t(y) * width + x) * 4];
        p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x >> 8), p[3] = 255;
      }
    return picture;
  };
  struct Case {
    const char* name;
    std::uint32_t picture_width, picture_height;
    LogicalArea desktop, wanted;
    std::uint32_t x0, y0, width, height; // expected, in picture pixels
  };
  const Case cases[] = {
      {"one display", 64, 32, {0, 0, 64, 32}, {0, 0, 64, 32}, 0, 0, 64, 32},
      {"left of two", 96, 32, {0, 0, 96, 32}, {0, 0, 64, 32}, 0, 0, 64, 32},
      {"right of two", 96, 32, {0, 0, 96, 32}, {64, 0, 32, 24}, 64, 0, 32, 24},
      {"negative origin", 96, 32, {-32, 0, 96, 32}, {0, 0, 64, 32}, 32, 0, 64, 32},
      {"drawn at scale 2", 192, 64, {0, 0, 96, 32}, {64, 0, 32, 16}, 128, 0, 64, 32},
  };
  for (const auto& c : cases) {
    auto cut = platform::portal::crop_desktop_picture(
        desktop_picture(c.picture_width, c.picture_height), c.desktop, c.wanted);
    ASSERT_TRUE(cut) << c.name;
    EXPECT_EQ(cut.value().width, c.width) << c.name;
    EXPECT_EQ(cut.value().height, c.height) << c.name;
    const auto* first = &cut.value().pixels[0];
    EXPECT_EQ(first[0] | (first[2] << 8), int(c.x0)) << c.name;
    EXPECT_EQ(first[1], c.y0) << c.name;
    const auto* last = &cut.value().pixels[cut.value().pixels.size() - 4];
    EXPECT_EQ(last[0] | (last[2] << 8), int(c.x0 + c.width - 1)) << c.name;
    EXPECT_EQ(last[1], c.y0 + c.height - 1) << c.name;
  }
  EXPECT_FALSE(platform::portal::crop_desktop_picture(desktop_picture(8, 8), {0, 0, 8, 8},
                                                      {100, 100, 8, 8}));
}

// --- RemoteDesktop ---

TEST(RemoteDesktopPortal, DrivesPointerAndKeyboardThroughTheSession) {
  PrivateSessionBus bus;
  PortalStandin::Script script;
  script.streams = {{42, 0, 0, 1920, 1080}, {43, 1920, 0, 1280, 720}};
  PortalStandin portal(script);
  TempFolder folder;
  RemoteDesktopPortal remote(RemoteDesktopSettings{.token_file = folder.path() / "token"});

  ASSERT_TRUE(remote.move_pointer(100, 200));
  ASSERT_TRUE(remote.move_pointer(2000, 10)); // on the second display
  ASSERT_TRUE(remote.move_pointer(-5, 5000)); // nowhere: kept on the first
  ASSERT_TRUE(remote.click(PointerButton::right));
  ASSERT_TRUE(remote.click(PointerButton::middle));
  ASSERT_TRUE(remote.click(PointerButton::left));
  // Without a Wayland display there is no keymap to check the text against: it is sent as is.
  ASSERT_TRUE(remote.type_text("aÜΩ😀\n"));
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"CreateSession",
                                                      "SelectDevices types=3",
                                                      "SelectSources types=1",
                                                      "Start",
                                                      "Motion node=42 x=100 y=200",
                                                      "Motion node=43 x=80 y=10",
                                                      "Motion node=42 x=0 y=1079",
                                                      "Button 273 1",
                                                      "Button 273 0",
                                                      "Button 274 1",
                                                      "Button 274 0",
                                                      "Button 272 1",
                                                      "Button 272 0",
                                                      "Keysym 97 1",
                                                      "Keysym 97 0",
                                                      "Keysym 220 1",
                                                      "Keysym 220 0",
                                                      "Keysym 2009 1",
                                                      "Keysym 2009 0",
                                                      "Keysym 16905728 1",
                                                      "Keysym 16905728 0",
                                                      "Keysym 65293 1",
                                                      "Keysym 65293 0"}));
  // Version 1 of the interface keeps no consent: no persistence asked for, no token kept.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "token"));
}

TEST(RemoteDesktopPortal, KeepsTheRestoreTokenForTheNextRun) {
  PrivateSessionBus bus;
  PortalStandin::Script script;
  script.remote_desktop_version = 2;
  PortalStandin portal(script);
  TempFolder folder;
  const auto token_file = folder.path() / "settings" / "remote-desktop.token";
  {
    RemoteDesktopPortal first_run(RemoteDesktopSettings{.token_file = token_file});
    ASSERT_TRUE(first_run.open());
  }
  EXPECT_EQ(read_text(token_file), "token-1\n");
  struct stat info {};
  ASSERT_EQ(stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    RemoteDesktopPortal second_run(RemoteDesktopSettings{.token_file = token_file});
    ASSERT_TRUE(second_run.open());
  }
  // Each token serves once: the portal hands out a new one with every start.
  EXPECT_EQ(read_text(token_file), "token-2\n");
  const auto calls = portal.calls();
  EXPECT_EQ(count_prefix(calls, "SelectDevices types=3 persist_mode=2"), 2u);
  EXPECT_EQ(count_prefix(calls, "SelectDevices types=3 persist_mode=2 restore_token=token-1"), 1u);
}

TEST(RemoteDesktopPortal, RefusalCancelAndSilenceAreClearErrors) {
  struct Case {
    const char* name;
    Reply start;
    std::uint32_t devices;
    std::string error;
  };
  const std::string refused =
      "desktop control: the desktop did not allow control of the pointer and keyboard";
  const Case cases[] = {
      {"cancelled", Reply{1u}, 3, refused},
      {"refused", Reply{2u}, 3, refused},
      {"shared without devices", Reply{0u}, 0,
       "desktop control: the desktop shared the screen but not the pointer and keyboard (allow "
       "remote interaction when it asks)"},
      {"silent", Reply{std::nullopt}, 3,
       "desktop control: the desktop did not answer the request to control the pointer and "
       "keyboard within 1 s"},
  };
  for (const auto& c : cases) {
    PrivateSessionBus bus;
    PortalStandin::Script script;
    script.start = c.start;
    script.devices = c.devices;
    PortalStandin portal(script);
    RemoteDesktopPortal remote(RemoteDesktopSettings{.consent_timeout = 400ms, .token_file = {}});
    const auto start = Clock::now();
    auto moved = remote.move_pointer(1, 1);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error(), c.error) << c.name;
    EXPECT_LT(took, c.start.code ? 400ms : 3s) << c.name;
    // The half-made session does not linger.
    EXPECT_TRUE(portal.wait_for_call("Session.Close")) << c.name;
    EXPECT_EQ(count_prefix(portal.calls(), "Motion"), 0u) << c.name;
  }
}

TEST(RemoteDesktopPortal, MissingPortalIsAClearError) {
  PrivateSessionBus bus;
  RemoteDesktopPortal remote(RemoteDesktopSettings{});
  auto typed = remote.type_text("a");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().rfind("desktop control: the desktop portal is not available: ", 0), 0u)
      << typed.error();
}

TEST(RemoteDesktopPortal, AsksAgainAfterTheDesktopClosedTheSession) {
  PrivateSessionBus bus;
  PortalStandin portal(PortalStandin::Script{});
  RemoteDesktopPortal remote(RemoteDesktopSettings{});
  ASSERT_TRUE(remote.move_pointer(1, 2));
  const auto first = remote.session_path();
  ASSERT_TRUE(first);
  // Consent stays for the program's life: more calls use the same session.
  ASSERT_TRUE(remote.click(PointerButton::left));
  EXPECT_EQ(count_prefix(portal.calls(), "CreateSession"), 1u);

  portal.close_session_from_desktop();
  auto moved = remote.move_pointer(3, 4);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(count_prefix(portal.calls(), "CreateSession"), 2u);
  EXPECT_EQ(portal.calls().back(), "Motion node=42 x=3 y=4");
  const auto second = remote.session_path();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

} // namespace
