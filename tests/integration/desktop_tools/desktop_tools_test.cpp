/*
 * Integration tests that run the desktop tools against a live X display and check each result
 * through a separate X client. Screenshots are decoded from their PNG data URLs and compared pixel
 * by pixel with a pattern painted beforehand. The pointer position is read back with
 * XQueryPointer, and clicks and typed text are read as events on test windows. Scoped helpers set
 * up shared state and undo it afterwards: an xrandr split into two monitors, the root window's
 * resource string, an environment variable, and a private Xvfb server that can be stopped and
 * restarted on the same display number.
 */
#include <gtest/gtest.h>
// Xlib defines None, Bool and Status as macros, which GoogleTest's own names must not meet.
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "platform/session/facilities.hpp"
#include "support/result_assertions.hpp"
#include "support/screen_info_text.hpp"
#include "test_client.hpp"
#include "tools/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <png.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// posix_spawnp passes this to Xvfb, so the server inherits the test's environment.
extern char** environ;

using desktop_test::TestClient;
using tools::ToolOutcome;

namespace {

// Xlib must know about threads before the first connection; the app's main does the same.
const bool x_threads = XInitThreads() != 0;

// The screenshot tool's output must start with this prefix; decode_data_url strips it before
// Base64 decoding.
constexpr std::string_view data_url_prefix = "data:image/png;base64,";

// When decoding fails, width and height stay 0 and pixels stays empty, so the callers' size
// assertions fail before any pixel is indexed. Otherwise pixels holds row-major RGBA, 4 bytes per
// pixel.
struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // True only if the PNG itself was stored as 8-bit RGBA; pixels is converted to RGBA in every
  // case.
  bool rgba_8bit = false;
  std::vector<std::uint8_t> pixels;
};

// Reports problems with EXPECT and ADD_FAILURE, because GoogleTest's fatal ASSERT macros can only
// be used in functions returning void.
DecodedPng decode_data_url(const std::string& url) {
  EXPECT_TRUE(url.starts_with(data_url_prefix));
  const auto decoded_bytes =
      platform::decode_base64(std::string_view(url).substr(data_url_prefix.size()));
  EXPECT_TRUE(decoded_bytes.has_value()) << "not Base64";
  // An invalid Base64 string becomes an empty buffer, which libpng then rejects, so that path ends
  // in ADD_FAILURE.
  const std::vector<std::uint8_t> bytes = decoded_bytes.value_or(std::vector<std::uint8_t>{});

  png_image image{};
  // libpng's simplified API needs the version set and every other field zeroed, which the empty
  // braces do.
  image.version = PNG_IMAGE_VERSION;
  DecodedPng decoded;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return decoded;
  }
  decoded.width = image.width;
  decoded.height = image.height;
  // The stored format is recorded here, before the next line overwrites it to make libpng convert
  // to RGBA.
  decoded.rgba_8bit = image.format == PNG_FORMAT_RGBA;
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE uses the format just set. For example, 1920x1080 gives 1920*1080*4 = 8294400
  // bytes.
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows are packed width*4 bytes apart.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr));
  return decoded;
}

// Counts the pixels of the picture that differ from the pattern at the display's place.
std::size_t pattern_mismatches(const DecodedPng& picture, int left, int top) {
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const auto expected =
          desktop_test::pattern_at(left + static_cast<int>(x), top + static_cast<int>(y));
      // Byte offset of pixel (x, y). In a 960-wide picture, (2, 1) starts at (960 + 2) * 4 = 3848.
      const std::uint8_t* got = &picture.pixels[(std::size_t{y} * picture.width + x) * 4];
      // The alpha byte must be fully opaque. The bool adds 1 for each pixel that differs in any
      // channel.
      wrong +=
          got[0] != expected[0] || got[1] != expected[1] || got[2] != expected[2] || got[3] != 255;
    }
  return wrong;
}

// Two monitors side by side on the one screen, for as long as the object lives.
class SplitScreen {
public:
  // Geometry reads width/mm-width x height/mm-height +x+y. "right" is bound to no output. The
  // quoted '*left' keeps the shell from globbing the asterisk, marks that monitor primary and
  // binds it to the output named "screen".
  SplitScreen() {
    EXPECT_EQ(desktop_test::run("xrandr --setmonitor right 960/254x1080/286+960+0 none"), 0);
    EXPECT_EQ(desktop_test::run("xrandr --setmonitor '*left' 960/254x1080/286+0+0 screen"), 0);
  }
  // Exit statuses are ignored and output discarded, so teardown also runs quietly after a setup
  // that failed.
  ~SplitScreen() {
    desktop_test::run("xrandr --delmonitor left >/dev/null");
    desktop_test::run("xrandr --delmonitor right >/dev/null");
  }
};

// Sets the root window's resource string, as xrdb does, for as long as the object lives.
class Resources {
public:
  // Written as an 8-bit STRING with PropModeReplace, so any resource string already on the root is
  // overwritten.
  Resources(TestClient& client, const std::string& text) : client_(client) {
    ::Display* display = client.display();
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    // XSync makes the property reach the server before the code under test reads it over its own
    // connection.
    XSync(display, False);
  }
  ~Resources() {
    // Deleting the property leaves the root with no resource string, whatever it held before the
    // object was made.
    XDeleteProperty(client_.display(), DefaultRootWindow(client_.display()), XA_RESOURCE_MANAGER);
    XSync(client_.display(), False);
  }

private:
  TestClient& client_;
};

// Sets an environment variable, or unsets it when the value is null, and restores the earlier
// value on destruction. Only the name pointer is kept, so the name must outlive the object.
class Environment {
public:
  Environment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Environment() { old_.empty() ? unsetenv(name_) : setenv(name_, old_.c_str(), 1); }

private:
  const char* name_;
  std::string old_;
};

// An X server of the test's own, which the test can stop and start again on the same display.
class OwnServer {
public:
  // start gets no display argument, so Xvfb picks a free display. A written number of 5, for
  // example, gives the name ":5".
  OwnServer() { name_ = ":" + start({}); }
  // stop leaves this object's lock file in place; releasing it afterwards frees the display number
  // only once the server is down.
  ~OwnServer() {
    stop();
    release_display_number();
  }
  // Copies are deleted because a copy would kill the same process and unlink the same lock file a
  // second time.
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  const std::string& name() const { return name_; }

  // While stopped, the display number stays held by a lock file naming this live process, as a
  // running server's would: other tests starting X servers at the same time pass over it.
  void stop() {
    // pid_ is reset to 0 below, so a second stop, or the destructor after a stop, does nothing.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the server, so it has fully exited before the display number is locked again, and no
      // zombie is left.
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
      hold_display_number();
    }
  }

  void start_again() {
    // The lock is removed first; otherwise the new server would find the number held by this
    // process.
    release_display_number();
    // The returned number is not needed here, because the display is fixed by name_.
    start({name_});
  }

private:
  // For example, the name ":12" gives "/tmp/.X12-lock".
  std::string lock_path() const { return "/tmp/.X" + name_.substr(1) + "-lock"; }

  void hold_display_number() {
    // O_EXCL fails when the file already exists, so a lock another server created is never
    // overwritten.
    const int fd = open(lock_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0)
      return; // another server took the number at once; start_again will report it
    // "%10d\n" writes 11 characters, a right-aligned pid and a newline; the twelfth byte holds
    // snprintf's terminating NUL.
    char text[12];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    // The lock counts as held only if all of those bytes were written.
    holding_lock_ = write(fd, text, length) == length;
    close(fd);
  }

  void release_display_number() {
    // Only a lock this object created is unlinked, never one a running server made.
    if (holding_lock_)
      unlink(lock_path().c_str());
    holding_lock_ = false;
  }

  // Starts Xvfb on the display in `arguments`, or on the first free one, and returns the display
  // number, which the server writes once it accepts connections; a server that cannot start ends
  // without writing it.
  std::string start(std::vector<std::string> arguments) {
    int ready[2];
    // O_CLOEXEC keeps both ends out of the child. The copy on fd 3 made by dup2 does not inherit
    // the flag, so it survives exec.
    if (pipe2(ready, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe for the X server");
    // -displayfd 3 asks Xvfb to write its display number and a newline to fd 3 once it accepts
    // connections.
    arguments.insert(arguments.end(), {"-displayfd", "3"});
    spawn(std::move(arguments), ready[1]);
    // The parent must close its write end; otherwise read would never see end of file if Xvfb
    // exits without writing.
    close(ready[1]);
    std::string number;
    char c;
    // Reads one byte at a time up to the newline, so "12\n" yields "12". End of file ends the loop
    // as well.
    while (read(ready[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(ready[0]);
    // An empty number means the pipe closed before any digit arrived.
    if (number.empty())
      throw std::runtime_error("the X server did not start");
    return number;
  }

  void spawn(std::vector<std::string> arguments, int ready_fd) {
    // Xvfb becomes argv[0], and a display name, if given, comes straight after it, ahead of every
    // option.
    arguments.insert(arguments.begin(), "Xvfb");
    for (const char* more : {"-screen", "0", "640x480x24", "-nolisten", "tcp"})
      arguments.emplace_back(more);
    std::vector<char*> argv;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's stderr is discarded so it does not mix with test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // In the child, the pipe's write end becomes fd 3, the descriptor named by -displayfd.
    posix_spawn_file_actions_adddup2(&actions, ready_fd, 3);
    // posix_spawnp searches PATH, stores the child's pid in pid_, and returns an error number
    // rather than -1.
    const int failed = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
      throw std::runtime_error("Xvfb cannot be started");
  }

  // 0 whenever no server started by this object is running.
  pid_t pid_ = 0;
  std::string name_;
  bool holding_lock_ = false;
};

} // namespace

TEST(Screenshot, ReturnsTheScreenPixelExactAsPngDataUrl) {
  // The flag was set during static initialization, before any test opened a connection.
  ASSERT_TRUE(x_threads);
  TestClient client;
  // An unmanaged window covering the whole 1920x1080 screen, with no input events selected.
  const Window window = client.open_window(0, 0, 1920, 1080, 0);
  client.paint_pattern(window, 0, 0, 1920, 1080);

  platform::Runtime runtime;
  // block_on runs the tool's coroutine to completion on the runtime.
  const ToolOutcome outcome = runtime.block_on(tools::screenshot());
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  const DecodedPng picture = decode_data_url(outcome.text());
  EXPECT_TRUE(picture.rgba_8bit);
  ASSERT_EQ(picture.width, 1920u);
  ASSERT_EQ(picture.height, 1080u);
  // The picture covers the whole screen, so its offset into the pattern is (0, 0).
  EXPECT_EQ(pattern_mismatches(picture, 0, 0), 0u);
}

TEST(Screenshot, CapturesTheFirstListedMonitorEvenWhenAnotherIsPrimary) {
  TestClient client;
  const Window window = client.open_window(0, 0, 1920, 1080, 0);
  client.paint_pattern(window, 0, 0, 1920, 1080);
  // The split is made after painting. The pattern is in screen coordinates, so either half can be
  // checked at its own offset.
  SplitScreen split;

  auto displays = platform::list_displays();
  ASSERT_OK(displays);
  ASSERT_EQ(displays.value().size(), 2u);
  const platform::Display first = displays.value()[0];
  const platform::Display second = displays.value()[1];
  // Whatever order the server lists them in, they are the two halves with "left" primary.
  const auto& left = first.x == 0 ? first : second;
  const auto& right = first.x == 0 ? second : first;
  EXPECT_EQ(std::tie(left.x, left.y, left.width, left.height, left.is_primary),
            std::tuple(0, 0, 960u, 1080u, true));
  EXPECT_EQ(std::tie(right.x, right.y, right.width, right.height, right.is_primary),
            std::tuple(960, 0, 960u, 1080u, false));
  EXPECT_NE(first.id, second.id);

  platform::Runtime runtime;
  const ToolOutcome outcome = runtime.block_on(tools::screenshot());
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  const DecodedPng picture = decode_data_url(outcome.text());
  ASSERT_EQ(picture.width, 960u);
  ASSERT_EQ(picture.height, 1080u);
  // Checking at first.x verifies whichever half comes first. If that is "right", pixel (0, 0) is
  // compared with pattern_at(960, 0).
  EXPECT_EQ(pattern_mismatches(picture, first.x, first.y), 0u);
}

TEST(Screenshot, FollowsTheCapturedSizeFromCallToCall) {
  TestClient client;
  const Window window = client.open_window(0, 0, 1920, 1080, 0);
  client.paint_pattern(window, 0, 0, 1920, 1080);
  platform::Runtime runtime;
  // The final false step checks that the width returns to 1920 once the split is gone, not the 960
  // of the previous call.
  for (const bool split : {false, true, false}) {
    // The optional is destroyed at the end of each pass, so the monitors are removed before the
    // next pass.
    std::optional<SplitScreen> halves;
    if (split)
      halves.emplace();
    const auto first = platform::list_displays().value().at(0);
    const ToolOutcome outcome = runtime.block_on(tools::screenshot());
    ASSERT_TRUE(outcome.ok()) << outcome.text();
    const DecodedPng picture = decode_data_url(outcome.text());
    ASSERT_EQ(picture.width, split ? 960u : 1920u);
    ASSERT_EQ(picture.height, 1080u);
    EXPECT_EQ(pattern_mismatches(picture, first.x, first.y), 0u);
  }
}

TEST(Screenshot, OutlivesItsXServerAndReachesTheNextOne) {
  OwnServer server;
  // Declared after the server, so DISPLAY is restored before the server is destroyed.
  Environment display("DISPLAY", server.name().c_str());
  platform::Runtime runtime;
  const ToolOutcome before = runtime.block_on(tools::screenshot());
  ASSERT_TRUE(before.ok()) << before.text();
  // 640 is the width of the screen OwnServer gives Xvfb.
  EXPECT_EQ(decode_data_url(before.text()).width, 640u);

  // The connection kept from the call before finds its server gone; the process lives on and
  // answers what a new connection would.
  server.stop();
  // The expected error is the one any tool gets when it opens a display that is not there.
  const ToolOutcome gone = ToolOutcome::error("cannot open display " + server.name());
  EXPECT_EQ(runtime.block_on(tools::screenshot()), gone);
  EXPECT_EQ(runtime.block_on(tools::get_screen_info()), gone);

  // The display number is the same, so DISPLAY still names the server and the next call has to
  // reconnect.
  server.start_again();
  const ToolOutcome after = runtime.block_on(tools::screenshot());
  ASSERT_TRUE(after.ok()) << after.text();
  const DecodedPng picture = decode_data_url(after.text());
  EXPECT_EQ(std::tie(picture.width, picture.height), std::tuple(640u, 480u));
}

TEST(ScreenInfo, DescribesTheOneFullHdMonitor) {
  TestClient client; // keeps the server from resetting between the steps
  // Makes the single output primary, so the listed monitor reports is_primary true.
  ASSERT_EQ(desktop_test::run("xrandr --output screen --primary"), 0);
  platform::Runtime runtime;
  const ToolOutcome outcome = runtime.block_on(tools::get_screen_info());
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  auto displays = platform::list_displays();
  // The id is taken from the listing because the test does not fix it.
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays.value().size(), 1u);
  EXPECT_EQ(outcome.text(), test_support::screen_info_text({{.id = displays.value()[0].id,
                                                             .x = 0,
                                                             .y = 0,
                                                             .width = 1920,
                                                             .height = 1080,
                                                             .scale_factor = "1.0",
                                                             .is_primary = true}}));
}

TEST(ScreenInfo, ScaleFactorComesFromXftDpi) {
  TestClient client;
  // The expected scales equal dpi / 96: 144 gives 1.5 and 120 gives 1.25. A missing or non-numeric
  // Xft.dpi gives 1.0.
  const struct {
    const char* resources;
    float scale;
  } cases[] = {
      {"Xft.dpi:\t144\n", 1.5f},
      {"Xft.antialias:\t1\nXft.dpi:\t120\n", 1.25f},
      {"Xft.antialias:\t1\n", 1.0f},
      {"Xft.dpi:\tlarge\n", 1.0f},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so each case's string is set, read and deleted before the next
    // case.
    Resources resources(client, c.resources);
    auto displays = platform::list_displays();
    ASSERT_OK(displays);
    // Exact float comparison works because 1.5, 1.25 and 1.0 are exact in binary.
    EXPECT_EQ(displays.value().at(0).scale_factor, c.scale) << c.resources;
  }
}

TEST(ScreenInfo, EntryWritesNullForAScaleThatIsNotFinite) {
  const platform::Display display{.id = 7,
                                  .x = -1280,
                                  .y = 0,
                                  .width = 1280,
                                  .height = 1024,
                                  .scale_factor = std::numeric_limits<float>::quiet_NaN(),
                                  .is_primary = false};
  // The expected JSON has its keys in alphabetical order and shows the NaN scale as null.
  EXPECT_EQ(platform::json::write_compact(tools::screen_info_entry(2, display)),
            R"({"height":1024,"id":7,"index":2,"is_primary":false,"scale_factor":null,)"
            R"("width":1280,"x":-1280,"y":0})");
}

TEST(MouseMove, PointerLandsWhereAskedWithinTheScreen) {
  TestClient client;
  platform::Runtime runtime;
  // Coordinates are clamped to 0..1919 and 0..1079, but the message repeats the requested values.
  // For example, (70000, -70000) lands at (1919, 0).
  const struct {
    std::int32_t x, y;
    int expected_x, expected_y;
  } cases[] = {
      {100, 200, 100, 200}, {1919, 1079, 1919, 1079}, {-10, 5, 0, 5}, {70000, -70000, 1919, 0}};
  for (const auto& c : cases) {
    const ToolOutcome outcome = runtime.block_on(tools::mouse_move(c.x, c.y));
    EXPECT_EQ(outcome, ToolOutcome::success("Moved mouse to (" + std::to_string(c.x) + ", " +
                                            std::to_string(c.y) + ")"));
    Window root, child;
    // x and y start at 0, so a failed query reports (0, 0).
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(client.display(), DefaultRootWindow(client.display()), &root, &child, &x, &y, &wx,
                  &wy, &mask);
    EXPECT_EQ(std::pair(x, y), std::pair(c.expected_x, c.expected_y)) << c.x << "," << c.y;
  }
}

TEST(MouseClick, TheChosenButtonArrivesPressedAndReleased) {
  TestClient client;
  // The window spans 300..500 on both axes, so the pointer at (400, 400) is inside it.
  const Window window = client.open_window(300, 300, 200, 200, ButtonPressMask | ButtonReleaseMask);
  platform::Runtime runtime;
  ASSERT_TRUE(runtime.block_on(tools::mouse_move(400, 400)).ok());
  // "Right" and "" both give button 1, so names match case-sensitively and any other name clicks
  // the left button. The message repeats the name as given.
  const struct {
    const char* button;
    bool double_click;
    unsigned number;
  } cases[] = {{"left", false, 1}, {"right", false, 3}, {"middle", false, 2}, {"Right", false, 1},
               {"", false, 1},     {"right", true, 3},  {"left", true, 1}};
  for (const auto& c : cases) {
    const ToolOutcome outcome = runtime.block_on(tools::mouse_click(c.button, c.double_click));
    EXPECT_EQ(outcome, ToolOutcome::success(std::string("Clicked ") + c.button));
    // A double click is press, release, press, release: four events.
    const std::size_t expected = c.double_click ? 4 : 2;
    const auto events =
        client.collect([&](const std::vector<XEvent>& got) { return got.size() >= expected; });
    ASSERT_EQ(events.size(), expected) << c.button;
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Even positions must be presses and odd positions releases.
      EXPECT_EQ(events[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease);
      EXPECT_EQ(events[i].xbutton.window, window);
      EXPECT_EQ(events[i].xbutton.button, c.number) << c.button;
    }
    if (c.double_click) {
      // Server timestamps are in milliseconds, so the second press must come at least 50 ms after
      // the first.
      EXPECT_GE(events[2].xbutton.time - events[0].xbutton.time, 50u);
    }
  }
}

TEST(KeyboardType, TextArrivesExactlyAndCountsCodePoints) {
  TestClient client;
  const Window window = client.open_window(600, 300, 200, 100, KeyPressMask);
  platform::Runtime runtime;
  // Counts are code points, not bytes: the emoji is four UTF-8 bytes and counts once, and "a\tb\n"
  // counts 4.
  const struct {
    std::string text;
    std::size_t code_points;
  } cases[] = {
      {"hello, world 123", 16},
      {"Hello World", 11},
      {"Ü", 1},
      {"À", 1},
      {"é", 1},
      {"Ω", 1},
      {"😀", 1},
      {"", 0},
      {"Grüße", 5},
      {"ÀÉÎÕÜ àéîõü", 11},
      {"a\tb\n", 4},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so earlier text cannot leak in; its constructor also gives the
    // window input focus.
    desktop_test::TypedText typed(client, window);
    const ToolOutcome outcome = runtime.block_on(tools::keyboard_type(c.text));
    EXPECT_EQ(outcome, ToolOutcome::success("Typed " + std::to_string(c.code_points) + " chars"));
    // The Return key types a carriage return.
    std::string expected = c.text;
    std::replace(expected.begin(), expected.end(), '\n', '\r');
    // wait_for stops the recorder, and its result also contains any extra characters that arrived.
    EXPECT_EQ(typed.wait_for(c.code_points), expected);
  }
}

TEST(DesktopTools, WithoutADisplayEveryToolAnswersAnError) {
  platform::Runtime runtime;
  // Two ways of having no display: a DISPLAY value that cannot be opened, and DISPLAY unset.
  for (const char* name : {":4077", static_cast<const char*>(nullptr)}) {
    Environment display("DISPLAY", name);
    // The message names the display, or says DISPLAY is not set.
    const std::string expected = name ? std::string("cannot open display ") + name
                                      : "cannot open display: DISPLAY is not set";
    EXPECT_EQ(runtime.block_on(tools::screenshot()), ToolOutcome::error(expected));
    EXPECT_EQ(runtime.block_on(tools::get_screen_info()), ToolOutcome::error(expected));
    EXPECT_EQ(runtime.block_on(tools::mouse_move(1, 2)), ToolOutcome::error(expected));
    EXPECT_EQ(runtime.block_on(tools::mouse_click("left", true)), ToolOutcome::error(expected));
    EXPECT_EQ(runtime.block_on(tools::keyboard_type("x")), ToolOutcome::error(expected));
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Standard alphabet with '=' padding: 1 input byte gives 2 characters plus "==", 2 bytes give 3
  // plus "=", and 3 bytes give 4.
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    // The string_view's characters are reinterpreted as bytes for the span the encoder takes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.in.data());
    EXPECT_EQ(platform::base64({bytes, c.in.size()}), c.out);
  }
}
