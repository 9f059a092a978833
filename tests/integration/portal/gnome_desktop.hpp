#pragma once
// What the portal tests need from the headless GNOME session around them (tests/support/
// with-gnome): a native Wayland window with known content that reports its input, and the
// compositor's own remote-desktop API for playing the user at the desktop's consent dialog.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portal_test {

using Rgb = std::array<std::uint8_t, 3>;

// The colour the test window gives its pixel at (x, y).
Rgb pattern_at(int x, int y);

// The test window (a child process), fullscreen on the session's one monitor. Its report lines
// are collected as they come.
class TestWindow {
public:
  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Waits until a line satisfies `match` (searching from line `from`), returns its index or -1.
  int wait_for(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int wait_for_line(const std::string& line, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for([&](const std::string& seen) { return seen == line; }, from, timeout);
  }
  int wait_for_line_within(const std::string& line, std::size_t from,
                           std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& seen) { return seen == line; }, from, timeout);
  }
  // The text of the "key" lines after line `from`, once `count` of them have come or after a
  // while.
  std::string wait_for_text(std::size_t from, std::size_t count);
  std::vector<std::string> lines();

private:
  void read_lines(int fd);

  int pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A session of org.gnome.Mutter.RemoteDesktop: input as the person at the desktop would give it.
// It lives as long as this object (the compositor ends it when our connection goes).
class DesktopUser {
public:
  DesktopUser();
  ~DesktopUser();
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;

  // Moves the pointer by (dx, dy) (relative motion needs no screen-cast stream). The compositor
  // stops the pointer at the screen's edges.
  void move_by(double dx, double dy);
  void click_left();
  void key(std::uint32_t keysym);

private:
  void call(const char* method, GVariant* arguments);

  GDBusConnection* connection_;
  std::string session_;
};

// Lets unsandboxed callers take screenshots without the desktop's question.
void allow_screenshots();

// A virtual monitor (Meta-0, Meta-1, ...) placed on the desktop, in logical units, at a scale.
struct MonitorPlace {
  std::string connector;
  int x, y;
  double scale;
};

// Lays the session's monitors out as listed, the first being the primary one, through
// org.gnome.Mutter.DisplayConfig (for the session only); monitors left out are switched off.
void set_monitor_layout(const std::vector<MonitorPlace>& layout);

} // namespace portal_test
