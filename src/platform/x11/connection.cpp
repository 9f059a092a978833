#include "platform/x11/connection.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace platform::x11 {
namespace {

// Xlib has one error handler per process. Ours records errors on the connections of this module
// and hands every other one (the desktop toolkit's, say) to the handler that was there before.
struct ErrorRegistry {
  std::mutex mutex;
  // A closed connection's address may be handed to a new one before the old entry is dropped,
  // so entries count their users.
  struct Entry {
    unsigned char first_error = 0; // 0: none so far
    int users = 0;
  };
  std::unordered_map<::Display*, Entry> connections;
  XErrorHandler previous = nullptr;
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

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& errors = registry();
    std::lock_guard lock(errors.mutex);
    errors.previous = XSetErrorHandler(on_x_error);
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
    ++errors.connections[display].users;
  }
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

Result<void> Connection::check(std::string_view what) {
  XSync(display_.get(), False);
  unsigned char code;
  {
    auto& errors = registry();
    std::lock_guard lock(errors.mutex);
    code = std::exchange(errors.connections[display_.get()].first_error, 0);
  }
  if (code == 0)
    return {};
  char text[160] = {};
  XGetErrorText(display_.get(), code, text, sizeof text);
  return Err{std::string(what) + " failed: " + text};
}

} // namespace platform::x11
