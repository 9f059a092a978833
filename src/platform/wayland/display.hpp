#pragma once
// A connection to the Wayland compositor, owned by one thread at a time.
#include "platform/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct wl_display;

namespace platform::wayland {

// True when a Wayland display can be opened: $WAYLAND_SOCKET, or $WAYLAND_DISPLAY (by default
// "wayland-0") in $XDG_RUNTIME_DIR, as libwayland and the toolkit look for it.
bool display_available();
// True when the display the environment names is the one this process last had a connection
// to, whether or not its compositor is still there.
bool display_reached_before();

class Display {
public:
  // Connects to the compositor the environment names. Fails with "cannot connect to the Wayland
  // display NAME: reason", or, when this process had a connection to that display before, with
  // "the connection to the Wayland compositor was lost: cannot connect to the display NAME again
  // (reason)".
  static Result<Display> connect();

  wl_display* get() const { return display_.get(); }
  // True once the connection has failed; nothing sent on it arrives any more.
  bool broken() const;
  // The name it was opened with, to tell whether the environment now names another.
  const std::string& name() const { return name_; }

  // Sends everything queued and waits until the compositor has handled it, dispatching the
  // events that arrive meanwhile. Fails once the connection is lost, the compositor reported a
  // protocol error on it, or it has not answered for a few seconds.
  Result<void> round_trip(const char* what);
  // Dispatches events until `done()` holds, with the same failures.
  Result<void> dispatch_until(const std::function<bool()>& done, const char* what);
  // Dispatches events until `done()` holds or `limit` has passed; answers whether it holds.
  Result<bool> dispatch_within(const std::function<bool()>& done, std::chrono::milliseconds limit,
                               const char* what);
  // Sends everything queued, waiting for room on the socket when it is full.
  Result<void> flush(const char* what);

  // The name of the display the environment names now.
  static std::string environment_name();

private:
  struct Disconnect {
    void operator()(wl_display* display) const;
  };
  Display(wl_display* display, std::string name) : display_(display), name_(std::move(name)) {}
  Result<void> failure(const char* what) const;
  // Waits for the socket to become ready for `events`, reading and dispatching what arrives.
  Result<void> wait(short events, const char* what);
  // The same within `timeout_ms`; answers false when nothing came.
  Result<bool> wait_within(short events, int timeout_ms, const char* what);

  std::unique_ptr<wl_display, Disconnect> display_;
  std::string name_;
};

} // namespace platform::wayland
