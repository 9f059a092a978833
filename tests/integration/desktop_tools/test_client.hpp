#pragma once
// A small X client for the desktop tool tests: windows with known pixels, and the input events
// that reach them.
#include <X11/Xlib.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace desktop_test {

using Rgb = std::array<std::uint8_t, 3>;

// The colour the test pattern gives the screen pixel at (x, y).
Rgb pattern_at(int x, int y);

class TestClient {
public:
  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  ::Display* display() const { return display_; }

  // Maps an unmanaged window on top of everything and waits until it is shown.
  Window open_window(int x, int y, unsigned width, unsigned height, long event_mask);
  // Fills the window with the test pattern, in screen coordinates, and waits until it is drawn.
  void paint_pattern(Window window, int x, int y, unsigned width, unsigned height);

  // Collects events until `done` says so or the deadline passes; returns what was collected.
  std::vector<XEvent> collect(const std::function<bool(const std::vector<XEvent>&)>& done,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5));

private:
  void wait_for_tray_host();

  ::Display* display_;
};

// Records the text that KeyPress events type into a window, translated through an input context
// as an application would. It reads events on a thread of its own as they arrive, like a live
// application, because a key lent for a moment is translated with the mapping of the moment it is
// read. The client's display belongs to the recorder while it lives.
class TypedText {
public:
  TypedText(TestClient& client, Window window);
  ~TypedText();
  TypedText(const TypedText&) = delete;
  TypedText& operator=(const TypedText&) = delete;

  // Waits until `code_points` characters have arrived (or a deadline passes) and returns them
  // with any others that arrived by then.
  std::string wait_for(std::size_t code_points);

private:
  void pump();
  void read_pending();

  TestClient& client_;
  Window window_;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  std::size_t code_points_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a command through the shell and returns its exit status.
int run(const std::string& command);

} // namespace desktop_test
