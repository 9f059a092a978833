#include "platform/x11/connection.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace platform::x11 {
namespace {

// Xlib has one error handler per process, and one handler for a lost server. Ours record what
// happens on the connections of this module and hand every other connection (the desktop
// toolkit's, say) to the handlers that were there before.
struct ErrorRegistry {
  std::mutex mutex;
  // A closed connection's address may be handed to a new one before the old entry is dropped,
  // so entries count their users.
  struct Entry {
    unsigned char first_error = 0; // 0: none so far
    bool broken = false;
    int users = 0;
  };
  std::unordered_map<::Display*, Entry> connections;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

ErrorRegistry& registry() {
  static ErrorRegistry instance;
  return instance;
}

int on_x_error(::Display* display, XErrorEvent* event) {
  auto& errors = registry();
  XErrorHandler previous;
  {
    std::lock_guard lock(errors.mutex);
    if (auto found = errors.connections.find(display); found != errors.connections.end()) {
      if (found->second.first_error == 0)
        found->second.first_error = event->error_code;
      return 0;
    }
    previous = errors.previous;
  }
  return previous ? previous(display, event) : 0;
}

// Xlib's own handler would print a message; ours stay quiet, since the failure reaches the caller.
int on_io_error(::Display* display) {
  auto& errors = registry();
  XIOErrorHandler previous;
  {
    std::lock_guard lock(errors.mutex);
    if (auto found = errors.connections.find(display); found != errors.connections.end()) {
      found->second.broken = true;
      return 0;
    }
    previous = errors.previous_io;
  }
  return previous ? previous(display) : 0;
}

// Runs after the handler above in place of Xlib's default, which exits the process. Returning
// leaves the connection usable only for closing.
void on_io_error_exit(::Display* display, void*) {
  auto& errors = registry();
  std::lock_guard lock(errors.mutex);
  if (auto found = errors.connections.find(display); found != errors.connections.end())
    found->second.broken = true;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& errors = registry();
    std::lock_guard lock(errors.mutex);
    errors.previous = XSetErrorHandler(on_x_error);
    errors.previous_io = XSetIOErrorHandler(on_io_error);
  });
}

} // namespace

Result<Connection> Connection::open() {
  install_error_handler();
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const std::string name = XDisplayName(nullptr);
    return Err{name.empty() ? std::string("cannot open display: DISPLAY is not set")
                            : "cannot open display " + name};
  }
  {
    auto& errors = registry();
    std::lock_guard lock(errors.mutex);
    // An entry still here belongs to a closed connection that had the same address.
    auto& entry = errors.connections[display];
    entry.first_error = 0;
    entry.broken = false;
    ++entry.users;
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return Connection(display);
}

Connection::~Connection() = default;

void Connection::Close::operator()(::Display* display) const {
  XCloseDisplay(display);
  auto& errors = registry();
  std::lock_guard lock(errors.mutex);
  if (auto found = errors.connections.find(display); --found->second.users == 0)
    errors.connections.erase(found);
}

std::string Connection::name() const {
  return DisplayString(display_.get());
}

bool Connection::broken() const {
  auto& errors = registry();
  std::lock_guard lock(errors.mutex);
  return errors.connections[display_.get()].broken;
}

Result<void> Connection::check(std::string_view what) {
  XSync(display_.get(), False);
  unsigned char code;
  bool lost;
  {
    auto& errors = registry();
    std::lock_guard lock(errors.mutex);
    auto& entry = errors.connections[display_.get()];
    code = std::exchange(entry.first_error, 0);
    lost = entry.broken;
  }
  if (lost)
    return Err{std::string(what) + " failed: the connection to the X server was lost"};
  if (code == 0)
    return {};
  char text[160] = {};
  XGetErrorText(display_.get(), code, text, sizeof text);
  return Err{std::string(what) + " failed: " + text};
}

} // namespace platform::x11
