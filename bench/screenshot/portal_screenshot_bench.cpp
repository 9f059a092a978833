// Screenshot through the desktop portal on headless GNOME: the whole tool beside the portal's own
// round trip for the same picture (ask, wait for the file, remove it), and our part (read, crop,
// encode) on its own. Run it inside a GNOME session of its own, with a window of known content:
//   tests/support/with-gnome build/.../portal_screenshot_bench build/.../portal_test_window
#include "platform/base64.hpp"
#include "platform/image/png.hpp"
#include "platform/image/png_read.hpp"
#include "platform/portal/screenshot.hpp"
#include "platform/runtime.hpp"
#include "platform/session/facilities.hpp"
#include "tools/desktop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr int runs = 15;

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

int run(std::vector<std::string> arguments, bool wait) {
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The children's own output would mix with the figures.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    return -1;
  if (!wait)
    return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
  // Unsandboxed callers may take screenshots without a dialog: the user's consent, given once.
  if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
           "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
           "org.freedesktop.impl.portal.PermissionStore.SetPermission", "screenshot", "true",
           "screenshot", "", "['yes']"},
          true) != 0)
    fail("the screenshot permission cannot be set");
  const int window = argc > 1 ? run({argv[1]}, false) : -1;

  platform::portal::ScreenshotPortal portal;
  platform::Runtime runtime;
  // The first call starts the portal; a window shows a frame or so after it is drawn.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto picture = portal.take_desktop_picture();
    if (!picture)
      fail(picture.error());
    const auto& p = picture.value().pixels;
    // The test window's pattern puts (3, 5, 0) at (1, 0); the bare desktop is one colour.
    if (window < 0 || (p.size() > 8 && p[4] == 3 && p[5] == 0 && p[6] == 1))
      break;
    if (std::chrono::steady_clock::now() > deadline)
      fail("the window does not show");
  }

  const double portal_ms = median_ms([&] {
    auto file = portal.request_file();
    if (!file)
      fail(file.error());
    std::filesystem::remove(file.value());
  });
  const double tool_ms = median_ms([&] {
    auto outcome = runtime.block_on(tools::screenshot());
    if (!outcome.ok())
      fail(outcome.text());
  });

  // Our part on its own, on a file the portal wrote.
  auto file = portal.request_file();
  if (!file)
    fail(file.error());
  const auto kept = std::filesystem::temp_directory_path() / "corvane-portal-bench.png";
  std::filesystem::rename(file.value(), kept);
  platform::RgbaImage picture;
  const double read_ms = median_ms([&] { picture = platform::image::read_png_rgba(kept).value(); });
  auto displays = platform::list_displays();
  if (!displays || displays.value().empty())
    fail("no displays");
  const double list_ms = median_ms([&] { (void)platform::list_displays(); });
  const double crop_ms = median_ms([&] {
    auto copy = picture;
    (void)platform::portal::cut_display(std::move(copy), displays.value(),
                                        displays.value().front());
  });
  std::vector<std::uint8_t> png;
  const double png_ms = median_ms([&] {
    png = platform::image::encode_png_rgba(picture.pixels, picture.width, picture.height,
                                           runtime.blocking_pool())
              .value();
  });
  std::string text;
  const double base64_ms = median_ms([&] {
    text.clear();
    platform::append_base64(text, png);
  });
  std::filesystem::remove(kept);
  if (window > 0) {
    kill(window, SIGTERM);
    waitpid(window, nullptr, 0);
  }

  const double ours_ms = tool_ms - portal_ms;
  std::printf("portal screenshot of %ux%u on headless GNOME Shell, median of %d runs\n",
              picture.width, picture.height, runs);
  std::printf("  portal round trip (ask, file, remove) %8.2f ms\n", portal_ms);
  std::printf("  total (tool)                          %8.2f ms\n", tool_ms);
  std::printf("  our part (total - round trip)         %8.2f ms\n", ours_ms);
  std::printf("    list displays %7.2f ms, read png %7.2f ms, crop (copy) %6.2f ms,\n", list_ms,
              read_ms, crop_ms);
  std::printf("    png %7.2f ms (%zu bytes), base64 %6.2f ms\n", png_ms, png.size(), base64_ms);
  std::printf("our share  %.3f (target < 0.25)\n", ours_ms / tool_ms);
  return 0;
}
