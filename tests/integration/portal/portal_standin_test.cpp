// The desktop portal client against a stand-in of the portal on a private session bus: the
// answers a real desktop cannot be made to give on demand.
#include "platform/image/png.hpp"
#include "platform/portal/offers.hpp"
#include "platform/portal/remote_desktop.hpp"
#include "platform/portal/screenshot.hpp"
#include "support/portal_standin.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <cmath>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using platform::RgbaImage;
using platform::portal::PointerButton;
using platform::portal::RemoteDesktopPortal;
using platform::portal::RemoteDesktopSettings;
using platform::portal::ScreenshotPortal;
using portal_test::BusPeer;
using portal_test::PortalStandin;
using portal_test::PrivateSessionBus;
using portal_test::Reply;
using portal_test::SilentPortal;
using test_support::ScratchDir;
using Clock = std::chrono::steady_clock;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_prefix(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::count_if(calls.begin(), calls.end(),
                       [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

std::vector<std::string> with_prefix(const std::vector<std::string>& calls,
                                     const std::string& prefix) {
  std::vector<std::string> found;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
               [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
  return found;
}

// A PNG file of the given size.
void write_png(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 200);
  auto png = platform::image::encode_png_rgba(pixels, width, height);
  ASSERT_TRUE(png);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.value().data()),
             std::streamsize(png.value().size()));
}

// --- Screenshot ---

TEST(ScreenshotPortal, ReadsThePictureAndRemovesThePortalsFile) {
  PrivateSessionBus bus;
  ScratchDir folder{"portal-test"};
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
  ASSERT_OK(picture);
  EXPECT_EQ(picture.value().width, 3u);
  EXPECT_EQ(picture.value().height, 2u);
  EXPECT_EQ(picture.value().pixels, pixels);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(portal.calls(), std::vector<std::string>{"Screenshot interactive=false"});
}

TEST(ScreenshotPortal, SaysHowTheRequestEndedAtOnceAndSilenceWithinTheBound) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {"cancelled", Reply{1u}, "screenshot: the desktop portal cancelled the screenshot"},
      {"failed", Reply{2u}, "screenshot: the desktop portal failed to take the screenshot"},
      {"silent", Reply{std::nullopt},
       "screenshot: the desktop did not answer the request for a screenshot within 1 s"},
  };
  for (const auto& [name, reply, error] : cases) {
    PrivateSessionBus bus;
    PortalStandin::Script script;
    script.screenshot = reply;
    PortalStandin portal(script);
    ScreenshotPortal screenshots(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    auto picture = screenshots.take_desktop_picture();
    const auto took = Clock::now() - start;
    EXPECT_ERROR(picture, error) << name;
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

TEST(ScreenshotPortal, AnswersFromOtherProgramsAreIgnored) {
  PrivateSessionBus bus;
  ScratchDir folder{"portal-test"};
  const auto victim = folder.path() / "victim.txt";
  std::ofstream(victim) << "the user's own file\n";
  const auto file = folder.path() / "Screenshot.png";
  write_png(file, 2, 1);
  PortalStandin::Script script;
  script.screenshot = Reply{0u, true};
  script.screenshot_uri = "file://" + file.string();
  PortalStandin portal(script);

  ScreenshotPortal screenshots;
  auto taking = std::async(std::launch::async, [&] { return screenshots.take_desktop_picture(); });
  ASSERT_TRUE(portal.wait_for_call("Screenshot"));
  // Another program answers the pending request first, to us alone and to everyone.
  const auto request = portal.last_request();
  BusPeer other;
  other.send_signal(
      request.caller, request.path, "org.freedesktop.portal.Request", "Response",
      g_variant_new_parsed("(uint32 0, {'uri': <%s>})", ("file://" + victim.string()).c_str()));
  other.send_signal(request.caller, request.path, "org.freedesktop.portal.Request", "Response",
                    g_variant_new_parsed("(uint32 1, @a{sv} {})"));
  portal.release_held_answers();

  auto picture = taking.get();
  ASSERT_OK(picture);
  EXPECT_EQ(picture.value().width, 2u);
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ScreenshotPortal, CutsTheFirstDisplayOutOfTheDesktopPicture) {
  // A picture of the whole desktop whose pixel (x, y) holds x and y.
  const auto desktop_picture = [](std::uint32_t width, std::uint32_t height) {
    RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        auto* p = &picture.pixels[(std::size_t(y) * width + x) * 4];
        p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x >> 8);
        p[3] = std::uint8_t(y >> 8);
      }
    return picture;
  };
  const auto x_of = [](const std::uint8_t* p) {
    return p[0] | p[2] << 8;
  };
  const auto y_of = [](const std::uint8_t* p) {
    return p[1] | p[3] << 8;
  };
  // Display records as Wayland lists them: position and size from xdg-output's logical layout,
  // pixels from the mode, the scale factor their ratio.
  const auto display = [](std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                          float scale) {
    return platform::Display{0, x, y, width, height, scale, false};
  };
  struct Case {
    const char* name;
    std::uint32_t picture_width, picture_height;
    std::vector<platform::Display> displays; // the first is cut out
    std::uint32_t x0, y0, width, height;     // expected, in picture pixels
  };
  const Case cases[] = {
      {"one display", 64, 32, {display(0, 0, 64, 32, 1)}, 0, 0, 64, 32},
      {"scale not known", 64, 32, {display(0, 0, 64, 32, NAN)}, 0, 0, 64, 32},
      {"left of two", 96, 32, {display(0, 0, 64, 32, 1), display(64, 0, 32, 24, 1)}, 0, 0, 64, 32},
      {"right of two",
       96,
       32,
       {display(64, 0, 32, 24, 1), display(0, 0, 64, 32, 1)},
       64,
       0,
       32,
       24},
      {"negative origin",
       96,
       32,
       {display(0, 0, 64, 32, 1), display(-32, 0, 32, 32, 1)},
       32,
       0,
       64,
       32},
      {"drawn at scale 2",
       192,
       64,
       {display(64, 0, 32, 16, 1), display(0, 0, 128, 64, 2)},
       128,
       0,
       64,
       32},
      // GNOME draws the desktop at its largest scale: 1.5 here, 96x54 pixels being 64x36 units.
      {"scale 1.5 beside 1",
       240,
       81,
       {display(0, 0, 96, 54, 1.5f), display(64, 0, 96, 54, 1)},
       0,
       0,
       96,
       54},
      {"scale 1 beside 1.5",
       240,
       81,
       {display(64, 0, 96, 54, 1), display(0, 0, 96, 54, 1.5f)},
       96,
       0,
       144,
       81},
      {"scale 1.5 on the right",
       240,
       81,
       {display(96, 0, 96, 54, 1.5f), display(0, 0, 96, 54, 1)},
       144,
       0,
       96,
       54},
      // Scales that divide no size evenly (KDE offers steps of 5 %): 1920x1080 at 1.05 is
      // 1829x1029 units, 2560x1440 is 2438x1371, and the whole desktop 4480x1440 pixels.
      {"scale 1.05, rounded",
       4480,
       1440,
       {display(0, 0, 1920, 1080, 1920.0f / 1829), display(1829, 0, 2560, 1440, 2560.0f / 2438)},
       0,
       0,
       1920,
       1080},
      {"scale 1.05 on the right, rounded",
       3841,
       1080,
       {display(1829, 0, 1920, 1080, 1920.0f / 1829), display(0, 0, 1920, 1080, 1920.0f / 1829)},
       1920,
       0,
       1920,
       1080},
  };
  for (const auto& c : cases) {
    auto cut = platform::portal::cut_display(desktop_picture(c.picture_width, c.picture_height),
                                             c.displays, c.displays.front());
    ASSERT_TRUE(cut) << c.name;
    EXPECT_EQ(cut.value().width, c.width) << c.name;
    EXPECT_EQ(cut.value().height, c.height) << c.name;
    const auto* first = &cut.value().pixels[0];
    EXPECT_EQ(x_of(first), int(c.x0)) << c.name;
    EXPECT_EQ(y_of(first), int(c.y0)) << c.name;
    const auto* last = &cut.value().pixels[cut.value().pixels.size() - 4];
    EXPECT_EQ(x_of(last), int(c.x0 + c.width - 1)) << c.name;
    EXPECT_EQ(y_of(last), int(c.y0 + c.height - 1)) << c.name;
  }
  EXPECT_FALSE(platform::portal::cut_display(desktop_picture(8, 8), {display(0, 0, 8, 8, 1)},
                                             display(100, 100, 8, 8, 1)));
}

// --- RemoteDesktop ---

TEST(RemoteDesktopPortal, DrivesPointerAndKeyboardThroughTheSession) {
  PrivateSessionBus bus;
  PortalStandin::Script script;
  script.streams = {{42, 0, 0, 1920, 1080}, {43, 1920, 0, 1280, 720}};
  PortalStandin portal(script);
  ScratchDir folder{"portal-test"};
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
  ScratchDir folder{"portal-test"};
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

TEST(RemoteDesktopPortal, CancelFailureAndSilenceAreClearErrors) {
  struct Case {
    const char* name;
    Reply start;
    std::uint32_t devices;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", Reply{1u}, 3,
       "desktop control: the desktop portal cancelled the request to control the pointer and "
       "keyboard"},
      {"failed", Reply{2u}, 3,
       "desktop control: the desktop portal failed to start control of the pointer and keyboard"},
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
    EXPECT_ERROR(moved, c.error) << c.name;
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
  ASSERT_OK(moved);
  EXPECT_EQ(count_prefix(portal.calls(), "CreateSession"), 2u);
  EXPECT_EQ(portal.calls().back(), "Motion node=42 x=3 y=4");
  const auto second = remote.session_path();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

TEST(RemoteDesktopPortal, ClosedFromAnotherProgramKeepsTheSession) {
  PrivateSessionBus bus;
  PortalStandin portal(PortalStandin::Script{});
  RemoteDesktopPortal remote(RemoteDesktopSettings{});
  ASSERT_TRUE(remote.move_pointer(1, 2));
  const auto session = portal.last_session();
  BusPeer other;
  other.send_signal(session.caller, session.path, "org.freedesktop.portal.Session", "Closed",
                    g_variant_new_parsed("(@a{sv} {},)"));
  ASSERT_OK(remote.click(PointerButton::left));
  EXPECT_EQ(count_prefix(portal.calls(), "CreateSession"), 1u);
  EXPECT_EQ(remote.session_path(), session.path);
}

TEST(RemoteDesktopPortal, TypesLongTextsInOrder) {
  PrivateSessionBus bus;
  PortalStandin portal(PortalStandin::Script{});
  RemoteDesktopPortal remote(RemoteDesktopSettings{});
  // Every printable ASCII character, over and over, with line ends.
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    const char c = i % 97 == 96 ? '\n' : char(' ' + i % 95);
    text += c;
    const int keysym = c == '\n' ? 0xff0d : c;
    expected.push_back("Keysym " + std::to_string(keysym) + " 1");
    expected.push_back("Keysym " + std::to_string(keysym) + " 0");
  }
  ASSERT_OK(remote.type_text(text));
  EXPECT_EQ(with_prefix(portal.calls(), "Keysym"), expected);
}

TEST(RemoteDesktopPortal, AKeyTheDesktopDidNotTakeFailsTheCall) {
  PrivateSessionBus bus;
  PortalStandin::Script script;
  script.failing_key_call = 201; // the press of the 101st character
  PortalStandin portal(script);
  RemoteDesktopPortal remote(RemoteDesktopSettings{});
  auto typed = remote.type_text(std::string(500, 'x'));
  EXPECT_ERROR(typed, "desktop control: The key was not taken");
  // Keys go in pairs: every press is followed by its release, none is left held down. What was
  // not yet sent when the failure came is not sent at all.
  const auto keys = with_prefix(portal.calls(), "Keysym");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "Keysym 120 1") {
      EXPECT_TRUE(i + 1 < keys.size() && keys[i + 1] == "Keysym 120 0") << i;
    }
  }
  EXPECT_LT(keys.size(), 999u);
  // The broken session is closed, and the next call starts a new one.
  EXPECT_TRUE(portal.wait_for_call("Session.Close"));
  ASSERT_OK(remote.type_text("ok"));
  EXPECT_EQ(count_prefix(portal.calls(), "CreateSession"), 2u);
}

// --- Whether the desktop has the portal ---

TEST(PortalOffers, APortalThatStartsLaterIsUsed) {
  PrivateSessionBus bus;
  auto capture = platform::portal::offer_screenshot_portal();
  auto input = platform::portal::offer_remote_desktop_portal();
  ASSERT_OK(capture);
  ASSERT_OK(input);
  EXPECT_EQ(capture.value(), nullptr);
  EXPECT_EQ(input.value(), nullptr);

  PortalStandin portal(PortalStandin::Script{});
  capture = platform::portal::offer_screenshot_portal();
  input = platform::portal::offer_remote_desktop_portal();
  ASSERT_OK(capture);
  ASSERT_OK(input);
  EXPECT_NE(capture.value(), nullptr);
  EXPECT_NE(input.value(), nullptr);
}

TEST(PortalOffers, APortalWithoutTheInterfaceOffersNone) {
  PrivateSessionBus bus;
  PortalStandin::Script script;
  script.offers_screenshot = false;
  PortalStandin portal(script);
  auto capture = platform::portal::offer_screenshot_portal();
  ASSERT_OK(capture);
  EXPECT_EQ(capture.value(), nullptr);
  auto input = platform::portal::offer_remote_desktop_portal();
  ASSERT_OK(input);
  EXPECT_NE(input.value(), nullptr);
}

TEST(PortalOffers, APortalThatDoesNotAnswerIsNotTakenForMissing) {
  PrivateSessionBus bus;
  {
    SilentPortal silent;
    auto asking =
        std::async(std::launch::async, [] { return platform::portal::offer_screenshot_portal(); });
    ASSERT_TRUE(silent.wait_for_call());
    silent.hang_up();
    auto capture = asking.get();
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().rfind("screenshot: the desktop portal did not answer", 0), 0u)
        << capture.error();
  }
  // Asked again at the next call.
  PortalStandin portal(PortalStandin::Script{});
  auto capture = platform::portal::offer_screenshot_portal();
  ASSERT_OK(capture);
  EXPECT_NE(capture.value(), nullptr);
}

} // namespace
