// Screenshot cost on a 1920x1080 desktop with realistic content, beside the usual tool of the
// session on the same screen in the same run: scrot on X11, grim on Wayland. Run it under a
// display of its own:
//   tests/support/with-display build/.../screenshot_bench
//   CORVANE_SWAY_XWAYLAND=1 tests/support/with-sway build/.../screenshot_bench
// (on Wayland the desktop is drawn by an X client of Xwayland; the capture is sway's own).
#include "platform/base64.hpp"
#include "platform/image/png.hpp"
#include "platform/runtime.hpp"
#include "platform/session/facilities.hpp"
#include "platform/session/kind.hpp"
#include "tools/desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int runs = 15;
constexpr int width = 1920;
constexpr int height = 1080;

double median_ms(const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 255) << 16) | (static_cast<unsigned long>(g & 255) << 8) |
         static_cast<unsigned long>(b & 255);
}

// A desktop-like picture: a gradient wallpaper, a window with a title bar and lines of text, a
// sidebar of icons and a photo-like region of smooth colour with sensor noise.
Window draw_desktop(::Display* display) {
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(display, window);
  XSync(display, False);

  auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
  XImage* image =
      XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                   0, data, width, height, 32, 0);
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned long pixel =
          rgb(20 + x * 60 / width, 40 + y * 90 / height, 110 + (x + y) * 80 / (width + height));
      if (x >= 1180 && x < 1860 && y >= 520 && y < 1000) {
        const double fx = (x - 1180) / 680.0, fy = (y - 520) / 480.0;
        const int base_r = static_cast<int>(120 + 100 * fx * (1 - fy));
        const int base_g = static_cast<int>(90 + 120 * fy * (1 - fx / 2));
        const int base_b = static_cast<int>(60 + 90 * (fx * fy));
        pixel = rgb(std::clamp(base_r + static_cast<int>(noise(random)), 0, 255),
                    std::clamp(base_g + static_cast<int>(noise(random)), 0, 255),
                    std::clamp(base_b + static_cast<int>(noise(random)), 0, 255));
      }
      XPutPixel(image, x, y, pixel);
    }
  GC gc = XCreateGC(display, window, 0, nullptr);
  XPutImage(display, window, gc, image, 0, 0, 0, 0, width, height);
  XDestroyImage(image);

  // Sidebar icons.
  for (int i = 0; i < 12; ++i) {
    XSetForeground(display, gc, rgb(60 + i * 15, 200 - i * 10, 90 + i * 12));
    XFillRectangle(display, window, gc, 16, 40 + i * 80, 56, 56);
  }
  // An editor window: frame, title bar, text.
  XSetForeground(display, gc, rgb(250, 250, 248));
  XFillRectangle(display, window, gc, 120, 60, 1000, 940);
  XSetForeground(display, gc, rgb(55, 60, 70));
  XFillRectangle(display, window, gc, 120, 60, 1000, 30);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (font)
    XSetFont(display, gc, font->fid);
  const char* words[] = {"auto",       "screen",    "=",      "platform::list_displays();",
                         "if",         "(!screen)", "return", "error;",
                         "// capture", "the",       "first",  "display",
                         "{",          "}"};
  std::uniform_int_distribution<int> pick(0, std::size(words) - 1);
  for (int line = 0; line < 68; ++line) {
    std::string text(static_cast<std::size_t>(line % 6) * 2, ' ');
    const int count = 3 + line * 7 % 9;
    for (int w = 0; w < count; ++w)
      text += std::string(words[pick(random)]) + " ";
    XSetForeground(display, gc, line % 5 == 0 ? rgb(30, 110, 40) : rgb(30, 30, 30));
    XDrawString(display, window, gc, 132, 110 + line * 13, text.c_str(),
                static_cast<int>(text.size()));
  }
  XSetForeground(display, gc, rgb(235, 235, 235));
  XDrawString(display, window, gc, 132, 80, "screenshot_bench.cpp - editor", 29);
  if (font)
    XFreeFont(display, font);
  XFreeGC(display, gc);
  XSync(display, False);
  return window;
}

double run_process_ms(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& part : command)
    argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  return median_ms([&] {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawnp");
      std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed\n", argv[0]);
      std::exit(1);
    }
  });
}

} // namespace

int main() {
  XInitThreads();
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  draw_desktop(display);
  const bool wayland = platform::session_kind() == platform::SessionKind::wayland;

  auto displays = platform::list_displays();
  if (!displays || displays.value().empty()) {
    std::fprintf(stderr, "no displays\n");
    return 1;
  }
  const platform::Display first = displays.value().front();
  platform::RgbaImage image;
  if (wayland) {
    // Xwayland hands the drawn window to the compositor in its own time: wait until the editor
    // window's paper shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto paper_shows = [&] {
      if (!platform::capture_display_into(first, image))
        return false;
      const std::uint8_t* pixel = &image.pixels[(std::size_t{500} * image.width + 500) * 4];
      return pixel[0] == 250 && pixel[1] == 250 && pixel[2] == 248;
    };
    while (!paper_shows()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the drawn desktop does not show\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::uint8_t> png;
  std::string text;
  platform::Runtime runtime;

  const double list_ms = median_ms([&] { (void)platform::list_displays(); });
  const double capture_ms = median_ms([&] { (void)platform::capture_display_into(first, image); });
  const double png_one_ms = median_ms([&] {
    png = platform::image::encode_png_rgba(image.pixels, image.width, image.height).value();
  });
  const double png_ms = median_ms([&] {
    png = platform::image::encode_png_rgba(image.pixels, image.width, image.height,
                                           runtime.blocking_pool())
              .value();
  });
  const double base64_ms = median_ms([&] {
    text.clear();
    platform::append_base64(text, png);
  });
  const double total_ms = median_ms([&] { (void)runtime.block_on(tools::screenshot()); });

  // grim captures the whole desktop, which is the one output here.
  const char* tool = wayland ? "grim" : "scrot";
  const auto tool_file = std::filesystem::temp_directory_path() / "corvane-bench-reference.png";
  const double tool_ms = wayland ? run_process_ms({"grim", tool_file.string()})
                                 : run_process_ms({"scrot", "--overwrite", tool_file.string()});
  const auto tool_bytes = std::filesystem::file_size(tool_file);
  std::filesystem::remove(tool_file);

  std::printf("screenshot of %ux%u on %s, median of %d runs\n", image.width, image.height,
              wayland ? "Wayland (headless sway, wlr screen-copy)" : "X11 (MIT-SHM)", runs);
  std::printf("  list displays  %8.2f ms\n", list_ms);
  std::printf("  capture        %8.2f ms\n", capture_ms);
  std::printf("  png, one thread %7.2f ms\n", png_one_ms);
  std::printf("  png            %8.2f ms  %zu bytes\n", png_ms, png.size());
  std::printf("  base64         %8.2f ms  %zu chars\n", base64_ms, text.size());
  std::printf("  total (tool)   %8.2f ms\n", total_ms);
  std::printf("%-5s (process)  %8.2f ms  %ju bytes\n", tool, tool_ms,
              static_cast<std::uintmax_t>(tool_bytes));
  std::printf("time ratio  %.3f (target <= 0.3)\n", total_ms / tool_ms);
  std::printf("size ratio  %.3f (target <= 1.4)\n",
              static_cast<double>(png.size()) / static_cast<double>(tool_bytes));
  XCloseDisplay(display);
  return 0;
}
