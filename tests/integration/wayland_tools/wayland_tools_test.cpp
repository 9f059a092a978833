// The desktop tools on a Wayland session, under tests/support/with-sway with two outputs:
// HEADLESS-1 (1920x1080 at 0,0) and HEADLESS-2 (1280x720 at scale 1.5, right of the first), and
// Xwayland.
#include "pattern.hpp"
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "platform/session/facilities.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"
#include "support/screen_info_text.hpp"
#include "support/stderr_capture.hpp"
#include "tools/desktop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <png.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using tools::ToolOutcome;

namespace {

constexpr std::string_view data_url_prefix = "data:image/png;base64,";

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

DecodedPng decode_data_url(const std::string& url) {
  EXPECT_TRUE(url.starts_with(data_url_prefix));
  const auto bytes = platform::decode_base64(std::string_view(url).substr(data_url_prefix.size()))
                         .value_or(std::vector<std::uint8_t>{});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng decoded;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return decoded;
  }
  EXPECT_EQ(image.format, PNG_FORMAT_RGBA);
  decoded.width = image.width;
  decoded.height = image.height;
  image.format = PNG_FORMAT_RGBA;
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr));
  return decoded;
}

// Which of a child's outputs the test reads.
enum class Read { standard_output, both_outputs };

// A child process whose standard output (and standard error, when asked) the test reads line by
// line.
class Child {
public:
  explicit Child(std::vector<std::string> arguments, Read read = Read::standard_output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe");
    std::vector<char*> argv;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (read == Read::both_outputs)
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
    if (failed)
      throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~Child() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or nothing when none comes within the deadline.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; answers it, or nothing at the deadline.
  std::optional<std::string> line_starting(std::string_view prefix) {
    while (auto line = next_line())
      if (line->starts_with(prefix))
        return line;
    return std::nullopt;
  }

  // Reads lines until `expected` comes; false when it does not within the deadline.
  bool saw_line(std::string_view expected) {
    while (auto line = next_line())
      if (*line == expected)
        return true;
    return false;
  }

private:
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string buffer_;
};

// The GTK test client, fullscreen on the first output with the pattern shown; a native Wayland
// client unless a GDK backend is named.
class TestClient : public Child {
public:
  explicit TestClient(const std::string& backend = "wayland") : Child({TEST_CLIENT, backend}) {
    const auto ready = line_starting("ready ");
    if (!ready)
      throw std::runtime_error("the test client did not show its window");
    EXPECT_EQ(*ready, "ready 1920 1080");
  }
};

// Chromium as a Wayland client in app mode, showing textarea.html; the page's console messages
// come on standard error.
class ChromiumTextarea : public Child {
public:
  explicit ChromiumTextarea(const std::filesystem::path& profile)
      : Child({"/usr/bin/chromium", "--ozone-platform=wayland", "--no-sandbox", "--disable-gpu",
               "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
               "--user-data-dir=" + profile.string(), std::string("--app=file://") + TEXTAREA_PAGE},
              Read::both_outputs) {}

  // The next console message, or nothing when none comes before the deadline.
  std::optional<std::string> console_message(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      const auto line = next_line(left);
      if (!line)
        return std::nullopt;
      // [...:INFO:CONSOLE:12] "message", source: file:///... (12)
      const auto start = line->find(":CONSOLE");
      const auto open = line->find("] \"", start);
      const auto close = line->rfind("\", source: ");
      if (start != std::string::npos && open != std::string::npos && close > open)
        return line->substr(open + 3, close - open - 3);
    }
  }
};

// Sets or, given nothing, unsets a variable for the object's life.
class Environment {
public:
  Environment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~Environment() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string hex_of(std::string_view text) {
  std::string hex;
  char digits[3];
  for (const char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    hex += digits;
  }
  return hex;
}

// Runs a sway command, failing the test when sway refuses it.
void sway(const std::string& command) {
  ASSERT_EQ(std::system(("swaymsg -q -- " + command).c_str()), 0) << command;
}

// grim's picture of an output as RGBA pixels, read from its PPM form.
DecodedPng grim_picture(const std::string& output) {
  DecodedPng picture;
  std::FILE* pipe = popen(("grim -o " + output + " -t ppm -").c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run grim";
    return picture;
  }
  unsigned width = 0, height = 0, top = 0;
  if (std::fscanf(pipe, "P6 %u %u %u", &width, &height, &top) == 3 && top == 255 &&
      std::fgetc(pipe) != EOF) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), pipe) == rgb.size()) {
      picture.width = width;
      picture.height = height;
      for (std::size_t i = 0; i < rgb.size(); i += 3)
        picture.pixels.insert(picture.pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << "grim failed";
  EXPECT_GT(picture.width, 0u) << "grim's picture is unreadable";
  return picture;
}

// The three UTF-8 bytes of a character from U+0800 to U+FFFF.
std::string three_byte_utf8(char32_t c) {
  return {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
          static_cast<char>(0x80 | (c & 0x3f))};
}

// A text of `length` characters, mostly printable ASCII with a CJK character now and then, so
// that a long text needs several keymaps too.
std::string long_text(std::size_t length) {
  std::string text;
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t pick = seed >> 16;
    text += i % 50 == 49 ? three_byte_utf8(0x4e00 + pick % 400)
                         : std::string(1, static_cast<char>(' ' + pick % 95));
  }
  return text;
}

} // namespace

namespace tools {
// Failures show the outcome as text.
void PrintTo(const ToolOutcome& outcome, std::ostream* out) {
  *out << (outcome.ok() ? "success: " : "error: ") << outcome.text();
}
} // namespace tools

TEST(WaylandScreenInfo, ListsBothOutputsWithLogicalPositionsAndTrueScales) {
  platform::Runtime runtime;
  auto displays = platform::list_displays();
  ASSERT_OK(displays);
  ASSERT_EQ(displays.value().size(), 2u);
  const auto first = displays.value()[0].id;
  const auto second = displays.value()[1].id;
  EXPECT_NE(first, second);
  const ToolOutcome outcome = runtime.block_on(tools::get_screen_info());
  EXPECT_EQ(outcome, ToolOutcome::success(test_support::screen_info_text({
                         {.id = first,
                          .x = 0,
                          .y = 0,
                          .width = 1920,
                          .height = 1080,
                          .scale_factor = "1.0",
                          .is_primary = true},
                         {.id = second,
                          .x = 1920,
                          .y = 0,
                          .width = 1280,
                          .height = 720,
                          .scale_factor = "1.5",
                          .is_primary = false},
                     })));
}

TEST(WaylandScreenshot, ReturnsTheFirstOutputPixelExact) {
  TestClient client;
  platform::Runtime runtime;
  for (int call = 0; call < 2; ++call) { // the second call reuses the kept buffer
    const ToolOutcome outcome = runtime.block_on(tools::screenshot());
    ASSERT_TRUE(outcome.ok()) << outcome.text();
    const DecodedPng picture = decode_data_url(outcome.text());
    ASSERT_EQ(picture.width, 1920u);
    ASSERT_EQ(picture.height, 1080u);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < picture.height; ++y)
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        const auto expected = wayland_test::pattern_at(static_cast<int>(x), static_cast<int>(y));
        const std::uint8_t* got = &picture.pixels[(std::size_t{y} * picture.width + x) * 4];
        wrong += got[0] != expected[0] || got[1] != expected[1] || got[2] != expected[2] ||
                 got[3] != 255;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(WaylandScreenshot, TurnedAndFlippedOutputsComeUprightAsGrimShowsThem) {
  TestClient client;
  struct Restore {
    ~Restore() { sway("output HEADLESS-1 transform normal"); }
  } restore;
  const struct {
    const char* transform;
    std::uint32_t width, height; // as the output stands on the desktop
  } cases[] = {{"normal", 1920, 1080},      {"90", 1080, 1920},         {"180", 1920, 1080},
               {"270", 1080, 1920},         {"flipped", 1920, 1080},    {"flipped-90", 1080, 1920},
               {"flipped-180", 1920, 1080}, {"flipped-270", 1080, 1920}};
  std::uint32_t width = 1920;
  for (const auto& c : cases) {
    sway(std::string("output HEADLESS-1 transform ") + c.transform);
    // The client fills the output again at its new size.
    if (c.width != width) {
      ASSERT_TRUE(
          client.saw_line("ready " + std::to_string(c.width) + " " + std::to_string(c.height)))
          << c.transform;
    }
    width = c.width;

    auto screens = platform::list_screens();
    ASSERT_OK(screens);
    const platform::Display& first = screens.value().displays().front();
    EXPECT_EQ(std::tie(first.x, first.y, first.width, first.height),
              std::tuple(0, 0, c.width, c.height))
        << c.transform;
    // The screenshot tool encodes exactly these pixels.
    platform::RgbaImage ours;
    ASSERT_OK(screens.value().capture_into(first, ours));
    const DecodedPng grims = grim_picture("HEADLESS-1");
    EXPECT_EQ(std::tie(ours.width, ours.height), std::tie(c.width, c.height)) << c.transform;
    EXPECT_TRUE(ours.pixels == grims.pixels) << c.transform;
    // Upright: the client's pattern where the client painted it.
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < ours.height; ++y)
      for (std::uint32_t x = 0; x < ours.width; ++x) {
        const auto expected = wayland_test::pattern_at(static_cast<int>(x), static_cast<int>(y));
        wrong += !std::equal(expected.begin(), expected.end(),
                             &ours.pixels[(std::size_t{y} * ours.width + x) * 4]);
      }
    EXPECT_EQ(wrong, 0u) << c.transform;
  }
}

TEST(WaylandMouseMove, PointerLandsWhereAskedWithinTheLayout) {
  TestClient client;
  platform::Runtime runtime;
  const struct {
    std::int32_t x, y;
    const char* arrives;
  } cases[] = {{100, 200, "motion 100 200"},
               {1919, 1079, "motion 1919 1079"},
               {-10, 5, "motion 0 5"},
               {640, -70000, "motion 640 0"},
               {3, 4, "motion 3 4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.block_on(tools::mouse_move(c.x, c.y)),
              ToolOutcome::success("Moved mouse to (" + std::to_string(c.x) + ", " +
                                   std::to_string(c.y) + ")"));
    // Entering the window and moving within it may both be reported; the place is what counts.
    EXPECT_TRUE(client.saw_line(c.arrives)) << c.x << "," << c.y;
  }
}

TEST(WaylandMouseClick, TheChosenButtonArrivesPressedAndReleased) {
  TestClient client;
  platform::Runtime runtime;
  ASSERT_TRUE(runtime.block_on(tools::mouse_move(400, 300)).ok());
  ASSERT_TRUE(client.saw_line("motion 400 300"));
  const struct {
    const char* button;
    bool double_click;
    unsigned number;
  } cases[] = {{"left", false, 1}, {"right", false, 3}, {"middle", false, 2}, {"Right", false, 1},
               {"", false, 1},     {"right", true, 3},  {"left", true, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.block_on(tools::mouse_click(c.button, c.double_click)),
              ToolOutcome::success(std::string("Clicked ") + c.button));
    const std::string number = std::to_string(c.number);
    for (int click = 0; click < (c.double_click ? 2 : 1); ++click) {
      EXPECT_EQ(client.line_starting("press "), "press " + number + " 400 300") << c.button;
      EXPECT_EQ(client.line_starting("release "), "release " + number + " 400 300") << c.button;
    }
  }
}

TEST(WaylandKeyboardType, TextArrivesExactlyAndCountsCodePoints) {
  TestClient client;
  platform::Runtime runtime;
  // Beyond one keymap's keys: the text is typed in stretches, each with a keymap of its own.
  std::string many;
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c)
    many += three_byte_utf8(c);
  const struct {
    std::string text;
    std::size_t code_points;
  } cases[] = {
      {"hello, world 123", 16},
      {"Hello World", 11},
      {"Ü", 1},
      {"é", 1},
      {"Ω", 1},
      {"😀", 1},
      {"", 0},
      {"Grüße Ü é Ω 😀", 13},
      {"ÀÉÎÕÜ àéîõü", 11},
      {"aaAA", 4},
      {"a\tb\n", 4},
      {many, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.block_on(tools::keyboard_type(c.text)),
              ToolOutcome::success("Typed " + std::to_string(c.code_points) + " chars"));
    // The Return key types a carriage return.
    std::string expected = c.text;
    std::replace(expected.begin(), expected.end(), '\n', '\r');
    std::string typed;
    for (std::size_t i = 0; i < c.code_points; ++i) {
      const auto line = client.line_starting("key ");
      ASSERT_TRUE(line) << "after " << typed.size() << " bytes of " << c.text;
      typed += line->substr(4);
    }
    EXPECT_EQ(typed, hex_of(expected)) << c.text;
  }
}

TEST(WaylandKeyboardType, AnX11WindowOfXwaylandTakesATextOfOneKeymap) {
  TestClient client("x11");
  platform::Runtime runtime;
  // X11 clients look a key up in the keymap current when they read it, which need not be the
  // one it was sent with: this text fits one keymap.
  const std::string text = "Grüße aus Köln \\ 中文 😀 {x: [1, 2]} \"q\" 'a' <b> ~!@#$%^&*()_+";
  const std::size_t code_points = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
  EXPECT_EQ(runtime.block_on(tools::keyboard_type(text)),
            ToolOutcome::success("Typed " + std::to_string(code_points) + " chars"));
  std::string typed;
  for (std::size_t i = 0; i < code_points; ++i) {
    const auto line = client.line_starting("key ");
    ASSERT_TRUE(line) << "after " << typed.size() / 2 << " bytes of " << text;
    typed += line->substr(4);
  }
  EXPECT_EQ(typed, hex_of(text));
}

TEST(WaylandKeyboardType, LongTextsArriveWholeAndTheClientStaysConnected) {
  TestClient client;
  platform::Runtime runtime;
  for (const std::size_t length : {5000u, 20000u}) {
    const std::string text = long_text(length);
    test_support::StderrCapture errors;
    // The client reports every key on a pipe: read it while the keys go out.
    auto typing = std::async(std::launch::async,
                             [&] { return runtime.block_on(tools::keyboard_type(text)); });
    std::string typed;
    for (std::size_t i = 0; i < length; ++i) {
      const auto line = client.line_starting("key ");
      if (!line)
        break;
      typed += line->substr(4);
    }
    EXPECT_EQ(typing.get(), ToolOutcome::success("Typed " + std::to_string(length) + " chars"));
    EXPECT_TRUE(typed == hex_of(text))
        << length << " characters typed, " << typed.size() / 2 << " bytes arrived";
    EXPECT_EQ(errors.text(), "") << length;
    // The compositor has not dropped the client: the pointer still reaches it.
    const int x = static_cast<int>(length / 100);
    ASSERT_TRUE(runtime.block_on(tools::mouse_move(x, 7)).ok());
    EXPECT_TRUE(client.saw_line("motion " + std::to_string(x) + " 7")) << length;
  }
}

TEST(WaylandKeyboardType, ChromiumTakesEveryCharacterIntoATextarea) {
  platform::Runtime runtime;
  // The seat gets its keyboard before Chromium starts, so that Chromium has one when its window
  // takes the focus. With no window focused, the key goes nowhere.
  ASSERT_EQ(runtime.block_on(tools::keyboard_type(" ")), ToolOutcome::success("Typed 1 chars"));
  test_support::ScratchDir profile("corvane-chromium");
  ChromiumTextarea chromium(profile.path());
  // Chromium may take its time to start on a loaded machine.
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::optional<std::string> message;
  while ((message = chromium.console_message(started)) && *message != "focus") {
  }
  ASSERT_EQ(message, "focus") << "Chromium did not show the page with its textarea focused";
  // Keys that come in the first moments after the page shows are dropped: one at a time until
  // the page has one.
  for (int tries = 0; tries < 30 && message != "ready"; ++tries) {
    ASSERT_TRUE(runtime.block_on(tools::keyboard_type(".")).ok());
    const auto answered = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((message = chromium.console_message(answered)) && *message != "ready") {
    }
  }
  ASSERT_EQ(message, "ready") << "no key reached the page";

  // More distinct characters than one keymap holds, so that every key of a keymap carries one.
  // Chromium takes no character beyond the Basic Multilingual Plane from a key (its key events
  // carry one UTF-16 unit), so there is no emoji here.
  std::string text = "C:\\Users\\back\\slash \"quoted\" & 'single' <tag> {a: [1, 2]} (x|y)\n";
  for (char c = ' '; c <= '~'; ++c)
    text += c;
  text += "\nGrüße aus Köln: ÀÉÎÕÜ àéîõü ñ ç ß ø å æ œ € ½ ¿¡ «»\n"
          "中文输入测试，漢字とひらがな、カタカナ。한국어 텍스트\n"
          "☺ ★ ♥ ✓ — … © ® ™ Ω π ∑ √ ∞ ≠ ≤ ≥";
  const std::size_t code_points = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
  EXPECT_EQ(runtime.block_on(tools::keyboard_type(text)),
            ToolOutcome::success("Typed " + std::to_string(code_points) + " chars"));

  // The page reports its value after every change: the last report must be the whole text.
  const std::string expected = "value " + hex_of(text);
  const auto typed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last;
  while ((message = chromium.console_message(typed)) && *message != expected)
    if (message->starts_with("value "))
      last = *message;
  EXPECT_EQ(message, expected) << "last reported: " << last;
}

TEST(WaylandDesktopTools, CallsFromSeveralThreadsTakeTurns) {
  platform::Runtime runtime;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const ToolOutcome outcome =
            t % 2 == 0 ? runtime.block_on(tools::screenshot())
                       : runtime.block_on(tools::mouse_move(10 * t + i, 20 * t + i));
        failures += !outcome.ok();
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
}

TEST(WaylandDesktopTools, WithoutTheProtocolsEachToolSaysWhatTheDesktopLacks) {
  const std::string socket = "corvane-bare-" + std::to_string(getpid());
  Child compositor({BARE_COMPOSITOR, socket});
  ASSERT_EQ(compositor.next_line(), "ready");
  Environment display("WAYLAND_DISPLAY", socket);
  platform::Runtime runtime;

  EXPECT_EQ(
      runtime.block_on(tools::screenshot()),
      ToolOutcome::error("screenshot: this desktop offers no screen capture to applications"));
  EXPECT_EQ(runtime.block_on(tools::mouse_move(1, 2)),
            ToolOutcome::error("mouse: this desktop offers no pointer control to applications"));
  EXPECT_EQ(runtime.block_on(tools::mouse_click("left", true)),
            ToolOutcome::error("mouse: this desktop offers no pointer control to applications"));
  EXPECT_EQ(
      runtime.block_on(tools::keyboard_type("x")),
      ToolOutcome::error("keyboard: this desktop offers no keyboard control to applications"));
  // The outputs are still described, from wl_output alone.
  auto displays = platform::list_displays();
  ASSERT_OK(displays);
  ASSERT_EQ(displays.value().size(), 1u);
  const auto& only = displays.value()[0];
  EXPECT_EQ(std::tie(only.x, only.y, only.width, only.height, only.scale_factor, only.is_primary),
            std::tuple(0, 0, 1024u, 768u, 1.0f, true));
}

TEST(WaylandDesktopTools, ACompositorThatGoesAwayIsReportedLostUntilOneIsBack) {
  const std::string socket = "corvane-lost-" + std::to_string(getpid());
  Environment display("WAYLAND_DISPLAY", socket);
  platform::Runtime runtime;
  {
    Child compositor({BARE_COMPOSITOR, socket});
    ASSERT_EQ(compositor.next_line(), "ready");
    ASSERT_OK(platform::list_displays());
  } // ended here, its socket left behind

  // Still a Wayland session: no X server is asked (there is none: DISPLAY is not set).
  const ToolOutcome lost = ToolOutcome::error(
      "the connection to the Wayland compositor was lost: cannot connect to the display " + socket +
      " again (Connection refused)");
  EXPECT_EQ(runtime.block_on(tools::get_screen_info()), lost);
  EXPECT_EQ(runtime.block_on(tools::screenshot()), lost);
  EXPECT_EQ(runtime.block_on(tools::mouse_move(1, 2)), lost);
  EXPECT_EQ(runtime.block_on(tools::keyboard_type("x")), lost);

  Child compositor({BARE_COMPOSITOR, socket});
  ASSERT_EQ(compositor.next_line(), "ready");
  auto displays = platform::list_displays();
  ASSERT_OK(displays);
  ASSERT_EQ(displays.value().size(), 1u);
  EXPECT_EQ(displays.value()[0].width, 1024u);
}

TEST(WaylandDesktopTools, NoWaylandSessionFallsBackToX11Silently) {
  // With no Wayland display to open, the X11 backends answer, here for want of an X display;
  // nothing is written to standard error on the way (libwayland would, unasked, when there is
  // no runtime folder).
  const struct {
    const char* variable;
    std::optional<std::string> value;
  } cases[] = {{"WAYLAND_DISPLAY", "corvane-nothing-here"}, {"XDG_RUNTIME_DIR", std::nullopt}};
  platform::Runtime runtime;
  Environment x_display("DISPLAY", ":4077");
  for (const auto& c : cases) {
    Environment changed(c.variable, c.value);
    test_support::StderrCapture errors;
    EXPECT_EQ(runtime.block_on(tools::get_screen_info()),
              ToolOutcome::error("cannot open display :4077"))
        << c.variable;
    EXPECT_EQ(errors.text(), "") << c.variable;
  }
}
