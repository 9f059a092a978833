#include "platform/wayland/display.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <utility>
#include <wayland-client.h>

namespace platform::wayland {

namespace {

// libwayland writes a complaint to standard error when it has no runtime folder to look in; on
// an X11 session without one there is simply no Wayland display.
bool may_connect() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return std::getenv("WAYLAND_SOCKET") || (name && name[0] == '/') ||
         (runtime && runtime[0] == '/');
}

// Where libwayland looks for the display the environment names; empty when it has nowhere to
// look.
std::string environment_address() {
  if (const char* socket = std::getenv("WAYLAND_SOCKET"))
    return std::string("socket ") + socket;
  if (!may_connect())
    return {};
  const std::string name = Display::environment_name();
  return name[0] == '/' ? name : std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
}

std::mutex reached_mutex;
std::string reached_address; // of the last display this process connected to

void remember_reached(std::string address) {
  std::lock_guard lock(reached_mutex);
  reached_address = std::move(address);
}

} // namespace

bool display_available() {
  if (!may_connect())
    return false;
  std::string address = environment_address();
  wl_display* display = wl_display_connect(nullptr);
  if (!display)
    return false;
  wl_display_disconnect(display);
  remember_reached(std::move(address));
  return true;
}

bool display_reached_before() {
  const std::string address = environment_address();
  std::lock_guard lock(reached_mutex);
  return !address.empty() && address == reached_address;
}

std::string Display::environment_name() {
  if (const char* socket = std::getenv("WAYLAND_SOCKET"))
    return std::string("socket ") + socket;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

void Display::Disconnect::operator()(wl_display* display) const {
  wl_display_disconnect(display);
}

Result<Display> Display::connect() {
  std::string name = environment_name();
  if (!may_connect())
    return Err{"cannot connect to the Wayland display " + name + ": XDG_RUNTIME_DIR is not set"};
  std::string address = environment_address();
  const bool reached_before = display_reached_before();
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    const char* reason = std::strerror(errno);
    if (reached_before)
      return Err{"the connection to the Wayland compositor was lost: cannot connect to the "
                 "display " +
                 name + " again (" + reason + ")"};
    return Err{"cannot connect to the Wayland display " + name + ": " + reason};
  }
  remember_reached(std::move(address));
  return Display(display, std::move(name));
}

Result<void> Display::failure(const char* what) const {
  const int error = wl_display_get_error(display_.get());
  if (error == EPROTO)
    return Err{std::string(what) + " failed: the compositor reported a protocol error"};
  return Err{std::string(what) + " failed: the connection to the compositor was lost (" +
             std::strerror(error ? error : EPIPE) + ")"};
}

Result<void> Display::round_trip(const char* what) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display_.get());
  static const wl_callback_listener listener{.done = [](void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
  }};
  wl_callback_add_listener(callback, &listener, &done);
  auto finished = dispatch_until([&done] { return done; }, what);
  wl_callback_destroy(callback);
  return finished;
}

bool Display::broken() const {
  return wl_display_get_error(display_.get()) != 0;
}

Result<void> Display::dispatch_until(const std::function<bool()>& done, const char* what) {
  wl_display* display = display_.get();
  TRY(flush(what));
  while (!done()) {
    if (wl_display_dispatch_pending(display) < 0)
      return failure(what);
    if (done())
      break;
    TRY(wait(POLLIN, what));
  }
  return {};
}

Result<void> Display::flush(const char* what) {
  while (wl_display_flush(display_.get()) < 0) {
    if (errno != EAGAIN)
      return failure(what);
    // The compositor reads more slowly than we write: wait for room, reading what it sends
    // meanwhile so that it is never blocked on us.
    TRY(wait(POLLOUT, what));
  }
  return {};
}

Result<bool> Display::dispatch_within(const std::function<bool()>& done,
                                      std::chrono::milliseconds limit, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TRY(flush(what));
  for (;;) {
    if (wl_display_dispatch_pending(display_.get()) < 0)
      return Err{failure(what).error()};
    if (done())
      return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    TRY(wait_within(POLLIN, static_cast<int>(left.count()), what));
  }
}

Result<void> Display::wait(short events, const char* what) {
  constexpr int patience_ms = 5000;
  const bool ready = TRY(wait_within(events, patience_ms, what));
  if (!ready)
    return Err{std::string(what) + " failed: the compositor did not answer"};
  return {};
}

Result<bool> Display::wait_within(short events, int timeout_ms, const char* what) {
  wl_display* display = display_.get();
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0)
      return Err{failure(what).error()};
  pollfd fd{wl_display_get_fd(display), static_cast<short>(events | POLLIN), 0};
  int ready = 0;
  do
    ready = poll(&fd, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    wl_display_cancel_read(display);
    if (ready == 0)
      return false;
    return Err{failure(what).error()};
  }
  if (fd.revents & (POLLIN | POLLERR | POLLHUP)) {
    if (wl_display_read_events(display) < 0)
      return Err{failure(what).error()};
  } else {
    wl_display_cancel_read(display);
  }
  if (wl_display_dispatch_pending(display) < 0)
    return Err{failure(what).error()};
  return true;
}

} // namespace platform::wayland
