// Screenshot cost and size on realistic screens, beside the session's usual screenshot program on
// the same screen in the same run: scrot on X11, grim on sway. For each screen (a photo alone; the
// photo as the background of a GTK widget window and two terminals with text; the same windows
// on a flat background) it prints the PNG's bytes and times: the encoder on one thread and with
// the blocking pool's help, the tool function, and a `screenshot` call of the running program
// through the relay stand-in, timed alternately with whole runs of the reference program.
// Run it under a display of its own, e.g. scripts/bench screenshot, or
//   tests/support/with-display build/bench/bench/screenshot/screenshot_bench
//   CORVANE_SWAY_XWAYLAND=1 CORVANE_SWAY_OUTPUTS=1920x1080@2 tests/support/with-sway ...
// (the terminals are X clients). Under `taskset` the figures are those of fewer cores. With
// CORVANE_BENCH_SCREENS naming a folder, each screen's PNG and the reference program's are kept
// there for a person to look at.
#include "bench_desktop.hpp"
#include "config/app_config.hpp"
#include "photo.hpp"
#include "platform/image/png.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/session/facilities.hpp"
#include "support/desktop/app_process.hpp"
#include "support/relay_standin.hpp"
#include "support/scratch_dir.hpp"
#include "tools/desktop.hpp"

#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int runs = 15;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double median_ms(const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    step();
    times.push_back(ms_since(start));
  }
  return median(times);
}

// One whole run of a program, from its start to its exit.
double run_ms(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& part : command)
    argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command.front() + " failed");
  return ms_since(start);
}

std::size_t differing_pixels(const platform::RgbaImage& a, const platform::RgbaImage& b) {
  if (a.pixels.size() != b.pixels.size())
    return a.pixels.size() / 4;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4)
    count += std::memcmp(&a.pixels[i], &b.pixels[i], 4) != 0;
  return count;
}

// The first display's picture once it has changed from `before`, shows `expected` when given
// (all but a tenth of the screen: a panel may cover some), and then stayed the same for a while:
// programs draw in their own time, swaybg first clears its surface. The widget window's
// progress bar keeps moving; changes in a thousandth of the screen or less count as none.
platform::RgbaImage settled(platform::Screens& screens, const platform::Display& display,
                            const platform::RgbaImage& before,
                            const platform::RgbaImage* expected) {
  platform::RgbaImage now, next;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const auto capture = [&](platform::RgbaImage& image) {
    if (!screens.capture_into(display, image))
      throw std::runtime_error("the screen cannot be captured");
  };
  capture(now);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    capture(next);
    if (now.pixels != before.pixels && differing_pixels(now, next) <= now.pixels.size() / 4000 &&
        (!expected || differing_pixels(now, *expected) <= now.pixels.size() / 40))
      return next;
    std::swap(now, next);
  }
  throw std::runtime_error("the screen does not settle");
}

struct Row {
  std::string screen;
  std::size_t bytes = 0;
  std::uintmax_t reference_bytes = 0;
  double encode_one_ms = 0, encode_ms = 0, tool_ms = 0, call_ms = 0, reference_ms = 0;
};

// A `screenshot` call of the running program, answered through the relay stand-in.
double call_ms(test_support::RelayStandIn& relay, int id) {
  const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                              R"(,"method":"tools/call","params":{"name":"screenshot"}})";
  const auto start = Clock::now();
  const auto answer = relay.request(request);
  const double elapsed = ms_since(start);
  if (!answer || answer->find("data:image/png;base64,") == std::string::npos)
    throw std::runtime_error("the screenshot call failed: " + answer.value_or("no answer"));
  return elapsed;
}

} // namespace

int main() {
  // As the program does, for the tool function timed here.
  platform::keep_freed_memory();
  XInitThreads();
  const auto desktop = bench::BenchDesktop::open();

  // The program as users run it, registered, connected to the relay stand-in.
  test_support::install_test_ca();
  test_support::RelayStandIn relay({.port = test_support::app_relay_port});
  const test_support::ScratchDir home("corvane-screenshot-bench");
  const std::string own_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  const config::AppConfig settings{.device_id = "0b7e3c52-6f0e-4c1e-9a41-5d2f7c9e8a10",
                                   .username = "bench",
                                   .token = "bench-token",
                                   .plan = "free",
                                   .tool_auth_modes = {},
                                   .enabled_tools = {}};
  if (!settings.save())
    throw std::runtime_error("cannot write the settings");
  setenv("CORVANE_BUILD_DIR", CORVANE_BUILD_DIR, 0);
  test_support::AppProcess program(home.path());
  setenv("HOME", own_home.c_str(), 1);
  if (!relay.wait_for_connection(0, std::chrono::seconds(30)))
    throw std::runtime_error("the program did not connect: " + program.stderr_text());

  auto listed = platform::list_screens();
  if (!listed || listed.value().displays().empty())
    throw std::runtime_error("no displays");
  const platform::Display first = listed.value().displays().front();
  platform::Runtime runtime;
  const auto reference_file = std::filesystem::temp_directory_path() /
                              ("corvane-bench-reference-" + std::to_string(getpid()) + ".png");
  const auto reference_command = desktop->reference_command(reference_file.string());
  const std::string& reference = reference_command.front();

  const platform::RgbaImage photo = bench::draw_photo(first.width, first.height);
  const struct {
    const char* name;
    std::function<void()> show;
    const platform::RgbaImage* expected;
  } screens[] = {
      {"photo", [&] { desktop->show_background(photo); }, &photo},
      {"desktop", [&] { desktop->open_windows(); }, nullptr},
      {"flat UI", [&] { desktop->show_flat_background(); }, nullptr},
  };
  std::vector<Row> rows;
  platform::RgbaImage image;
  double first_call_ms = 0;
  int id = 0;
  for (const auto& screen : screens) {
    if (!listed.value().capture_into(first, image))
      throw std::runtime_error("the screen cannot be captured");
    screen.show();
    image = settled(listed.value(), first, image, screen.expected);
    if (id == 0)
      first_call_ms = call_ms(relay, ++id);

    Row row{screen.name};
    row.encode_one_ms = median_ms(
        [&] { (void)platform::image::encode_png_rgba(image.pixels, image.width, image.height); });
    row.encode_ms = median_ms([&] {
      row.bytes = platform::image::encode_png_rgba(image.pixels, image.width, image.height,
                                                   runtime.blocking_pool())
                      .value()
                      .size();
    });
    row.tool_ms = median_ms([&] { (void)runtime.block_on(tools::screenshot()); });
    std::vector<double> calls, references;
    for (int i = 0; i < runs; ++i) {
      references.push_back(run_ms(reference_command));
      calls.push_back(call_ms(relay, ++id));
    }
    row.call_ms = median(calls);
    row.reference_ms = median(references);
    row.reference_bytes = std::filesystem::file_size(reference_file);
    if (const char* folder = std::getenv("CORVANE_BENCH_SCREENS")) {
      const auto file = std::filesystem::path(folder) / (std::string(screen.name) + ".png");
      const auto png = platform::image::encode_png_rgba(image.pixels, image.width, image.height);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.value().data()),
                 static_cast<std::streamsize>(png.value().size()));
      std::filesystem::copy_file(reference_file,
                                 std::filesystem::path(folder) /
                                     (std::string(screen.name) + "." + reference + ".png"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    rows.push_back(row);
  }
  std::filesystem::remove(reference_file);

  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("screenshots of %ux%u on %s, %d cores, medians of %d runs; times in ms\n",
              image.width, image.height, desktop->session_name().c_str(), CPU_COUNT(&cpus), runs);
  std::printf("%-8s %10s %10s %6s | %8s %8s %8s %8s %8s %6s\n", "screen", "PNG bytes",
              (reference + " B").c_str(), "ratio", "enc 1thr", "encode", "tool", "call",
              reference.c_str(), "call/r");
  for (const Row& row : rows)
    std::printf("%-8s %10zu %10ju %6.3f | %8.1f %8.1f %8.1f %8.1f %8.1f %6.3f\n",
                row.screen.c_str(), row.bytes, row.reference_bytes,
                static_cast<double>(row.bytes) / static_cast<double>(row.reference_bytes),
                row.encode_one_ms, row.encode_ms, row.tool_ms, row.call_ms, row.reference_ms,
                row.call_ms / row.reference_ms);
  std::printf("first call after the program's start: %.1f ms\n", first_call_ms);
  std::printf("targets: bytes <= 1.0x scrot, <= 1.1x grim; encode <= 25 ms on 8 cores, <= 80 ms "
              "on 2; call <= 0.25x the %s process\n",
              reference.c_str());
  return 0;
}
