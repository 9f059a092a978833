#include "platform/wayland/seat_keymap.hpp"

#include "platform/wayland/globals.hpp"

#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace platform::wayland {
namespace {

struct ContextUnref {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

// The keymap in the compositor's memory file, compiled; null when it cannot be read.
SharedKeymap compile_keymap(xkb_context* context, int fd, std::uint32_t size) {
  if (size == 0)
    return nullptr;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED)
    return nullptr;
  // The text ends with a zero byte the compiler must not see.
  const auto* text = static_cast<const char*>(mapped);
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(
      context, text, strnlen(text, size), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(mapped, size);
  return keymap ? SharedKeymap(keymap, xkb_keymap_unref) : nullptr;
}

class KeymapWatch {
public:
  // Never destroyed, like the other kept connections.
  static KeymapWatch& instance() {
    static auto* watch = new KeymapWatch;
    return *watch;
  }

  Result<SharedKeymap> current(std::chrono::milliseconds patience) {
    std::lock_guard lock(mutex_);
    Display* display = TRY(follow_seat(WL_SEAT_CAPABILITY_KEYBOARD, patience));
    if ((capabilities_ & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard_) {
      // The compositor answers a new keyboard with its keymap at once.
      keyboard_ = wl_seat_get_keyboard(seat_);
      wl_keyboard_add_listener(keyboard_, &keyboard_listener, this);
      TRY(failed(display->round_trip("reading the keymap")));
    }
    return keymap_;
  }

  Result<bool> has_pointer(std::chrono::milliseconds patience) {
    std::lock_guard lock(mutex_);
    TRY(follow_seat(WL_SEAT_CAPABILITY_POINTER, patience));
    return (capabilities_ & WL_SEAT_CAPABILITY_POINTER) != 0;
  }

private:
  KeymapWatch() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

  // Brings the seat's capabilities and keymap up to date, waiting up to `patience` for the
  // `wanted` capability while the seat lacks it.
  Result<Display*> follow_seat(std::uint32_t wanted, std::chrono::milliseconds patience) {
    Connection* connection = TRY(renew(connection_, [this] { forget_connection(); }));
    Display& display = connection->display;
    Globals& globals = connection->globals;
    const bool bound_before = globals.bound_version(wl_seat_interface) != 0;
    auto* seat = static_cast<wl_seat*>(globals.bind(wl_seat_interface, 5));
    if (!seat)
      return Err{"the compositor has no seat"};
    if (!bound_before) {
      seat_ = seat;
      wl_seat_add_listener(seat, &seat_listener, this);
    }
    TRY(failed(display.round_trip("reading the seat")));
    if (!(capabilities_ & wanted) && patience.count() > 0) {
      TRY(failed(display.dispatch_within([this, wanted] { return (capabilities_ & wanted) != 0; },
                                         patience, "reading the seat")));
    }
    return &display;
  }

  template <class T> Result<T> failed(Result<T> result) {
    if (!result && connection_ && connection_->display.broken()) {
      forget_connection();
      connection_.reset();
    }
    return result;
  }

  // Drops what lives on the connection before it goes.
  void forget_connection() {
    release_keyboard();
    seat_ = nullptr;
    capabilities_ = 0;
  }

  void release_keyboard() {
    if (keyboard_) {
      if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(keyboard_);
      else
        wl_keyboard_destroy(keyboard_);
    }
    keyboard_ = nullptr;
    keymap_.reset();
  }

  static void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    auto* self = static_cast<KeymapWatch*>(data);
    self->capabilities_ = capabilities;
    if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD))
      self->release_keyboard();
  }
  static void on_seat_name(void*, wl_seat*, const char*) {}

  static void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd,
                        std::uint32_t size) {
    auto* self = static_cast<KeymapWatch*>(data);
    self->keymap_ = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && self->context_
                        ? compile_keymap(self->context_.get(), fd, size)
                        : nullptr;
    close(fd);
  }
  static void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
  static void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint32_t) {}
  static void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t) {}
  static void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

  static constexpr wl_seat_listener seat_listener{.capabilities = on_capabilities,
                                                  .name = on_seat_name};
  static constexpr wl_keyboard_listener keyboard_listener{.keymap = on_keymap,
                                                          .enter = on_enter,
                                                          .leave = on_leave,
                                                          .key = on_key,
                                                          .modifiers = on_modifiers,
                                                          .repeat_info = on_repeat_info};

  std::mutex mutex_;
  std::unique_ptr<xkb_context, ContextUnref> context_;
  std::unique_ptr<Connection> connection_;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  std::uint32_t capabilities_ = 0;
  SharedKeymap keymap_;
};

} // namespace

Result<SharedKeymap> seat_keymap(std::chrono::milliseconds patience) {
  return KeymapWatch::instance().current(patience);
}

Result<bool> seat_has_pointer(std::chrono::milliseconds patience) {
  return KeymapWatch::instance().has_pointer(patience);
}

} // namespace platform::wayland
