// Pointer and keyboard on Wayland through the wlroots virtual pointer and the virtual keyboard
// protocols. The devices are made on first use and kept for the life of the connection: what a
// device sends before the compositor has taken it in is dropped, so each is given one round trip
// after it is made, once. Sessions take turns on the one kept connection.
#include "platform/keysym.hpp"
#include "platform/utf8.hpp"
#include "platform/wayland/globals.hpp"
#include "platform/wlroots/offers.hpp"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <linux/input-event-codes.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace platform::wlroots {
namespace {

using wayland::Connection;
using wayland::Globals;
using wayland::LogicalArea;

std::uint32_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// The keymap names keys by XKB keycode, 8 above the evdev code the protocol carries.
constexpr std::uint32_t xkb_keycode(std::uint32_t evdev_code) {
  return evdev_code + 8;
}

// The keys that carry the characters of a keymap, as evdev codes. Clients act on some keys by
// their code whatever character the keymap puts there: Chromium takes the Control and Alt codes
// for modifiers, edits on Backspace, Delete and the arrows, opens its find bar on F3, reloads on
// F5 and drops codes it has no name for. So only keys that are plain characters on a PC keyboard
// carry text: the main block, the ISO and Japanese extra keys, and the keypad without its Enter.
// Chromium and GTK take the character of each as it comes. X11 clients of Xwayland know no
// keycode above 255.
constexpr std::uint32_t character_keys[] = {
    // The digits row, the three letter rows with their punctuation, and the ISO key beside the
    // left Shift.
    KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0, KEY_MINUS, KEY_EQUAL,
    KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O, KEY_P, KEY_LEFTBRACE,
    KEY_RIGHTBRACE, KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L, KEY_SEMICOLON,
    KEY_APOSTROPHE, KEY_GRAVE, KEY_BACKSLASH, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M,
    KEY_COMMA, KEY_DOT, KEY_SLASH, KEY_102ND,
    // The character keys of Japanese keyboards.
    KEY_RO, KEY_YEN,
    // The keypad.
    KEY_KP7, KEY_KP8, KEY_KP9, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP0,
    KEY_KPDOT, KEY_KPSLASH, KEY_KPASTERISK, KEY_KPMINUS, KEY_KPPLUS, KEY_KPEQUAL, KEY_KPCOMMA};
constexpr std::size_t keys_per_keymap = std::size(character_keys);
static_assert(std::ranges::all_of(character_keys,
                                  [](std::uint32_t code) { return xkb_keycode(code) <= 255; }));

// Text goes out in groups of keys at a fixed pace. The compositor hands every key to the focused
// client at once and drops a client whose unread events fill its socket, and nothing tells us how
// far a client has read: so the pace stays well below what a GTK window takes in on a loaded
// machine (some 10,000 characters a second), at 2,000 characters a second. Each group ends with a
// round trip; its 64 requests of 20 bytes stay far below the 4 KiB that libwayland buffers before
// it writes on its own, where a full socket would break the connection.
constexpr std::size_t keys_per_group = 32;
constexpr auto group_interval = std::chrono::milliseconds(16);

// A stretch of text whose characters fit one keymap: every distinct keysym on a key of its own,
// on the only level, so that no modifier is ever needed.
struct Stretch {
  std::vector<std::uint32_t> keysyms; // keysyms[i] is on character_keys[i]
  std::vector<std::uint32_t> keys;    // the evdev codes to press, in order
};

std::vector<Stretch> split_into_stretches(std::string_view text) {
  std::vector<Stretch> stretches;
  std::unordered_map<std::uint32_t, std::uint32_t> key_of;
  for (const char32_t c : utf8_code_points(text)) {
    const std::uint32_t keysym = keysym_for(c);
    auto found = key_of.find(keysym);
    if (found == key_of.end()) {
      if (stretches.empty() || stretches.back().keysyms.size() == keys_per_keymap) {
        stretches.emplace_back();
        key_of.clear();
      }
      auto& keysyms = stretches.back().keysyms;
      found = key_of.emplace(keysym, character_keys[keysyms.size()]).first;
      keysyms.push_back(keysym);
    }
    stretches.back().keys.push_back(found->second);
  }
  return stretches;
}

struct XkbContext {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct XkbKeymap {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

// The keymap text of a stretch, compiled and written out again by xkbcommon so that every
// client reads it in the form it expects.
Result<std::string> keymap_for(const Stretch& stretch) {
  std::string source = "xkb_keymap {\n"
                       "xkb_keycodes \"corvane\" {\n"
                       "  minimum = 8;\n"
                       "  maximum = 255;\n";
  for (std::size_t i = 0; i < stretch.keysyms.size(); ++i) {
    const auto code = std::to_string(xkb_keycode(character_keys[i]));
    source += "  <K" + code + "> = " + code + ";\n";
  }
  source += "};\n"
            "xkb_types \"corvane\" {\n"
            "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
            "};\n"
            // Xwayland keeps its old keymap, silently, when the new one has no compatibility
            // map worth the name; the standard one acts on no character keysym.
            "xkb_compatibility \"corvane\" { include \"complete\" };\n"
            "xkb_symbols \"corvane\" {\n";
  for (std::size_t i = 0; i < stretch.keysyms.size(); ++i) {
    char name[64];
    if (xkb_keysym_get_name(stretch.keysyms[i], name, sizeof name) <= 0)
      return Err{"typing failed: no keysym name for " + std::to_string(stretch.keysyms[i])};
    source += "  key <K" + std::to_string(xkb_keycode(character_keys[i])) +
              "> { type = \"ONE_LEVEL\", [ " + name + " ] };\n";
  }
  source += "};\n"
            "};\n";

  std::unique_ptr<xkb_context, XkbContext> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context)
    return Err{"typing failed: xkbcommon cannot start"};
  std::unique_ptr<xkb_keymap, XkbKeymap> keymap(xkb_keymap_new_from_string(
      context.get(), source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap)
    return Err{"typing failed: the keymap for the text does not compile"};
  std::unique_ptr<char, FreeText> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
  if (!text)
    return Err{"typing failed: the keymap cannot be written out"};
  return std::string(text.get());
}

// Hands the keymap to the compositor in a sealed-off memory file, with its terminating zero.
Result<void> upload_keymap(zwp_virtual_keyboard_v1* keyboard, const std::string& keymap) {
  const int fd = memfd_create("corvane-keymap", MFD_CLOEXEC);
  if (fd < 0)
    return Err{std::string("typing failed: ") + std::strerror(errno)};
  const std::size_t size = keymap.size() + 1;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, keymap.c_str() + written, size - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int error = errno;
      close(fd);
      return Err{std::string("typing failed: ") + std::strerror(error)};
    }
    written += static_cast<std::size_t>(n);
  }
  // libwayland sends a copy of the descriptor; ours can go at once.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<std::uint32_t>(size));
  close(fd);
  return {};
}

void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  *static_cast<std::uint32_t*>(data) = capabilities;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener{.capabilities = on_capabilities, .name = on_seat_name};

class VirtualInput {
public:
  // Never destroyed, like the other kept connections.
  static VirtualInput& instance() {
    static auto* input = new VirtualInput;
    return *input;
  }

  // Renews the connection for the session, which holds the turn until it is closed.
  Result<std::unique_ptr<InputSession>> offer();

  Result<void> move_pointer(std::int32_t x, std::int32_t y) {
    zwlr_virtual_pointer_v1* pointer = TRY(pointer_on_connection());
    const LogicalArea layout = connection_->globals.layout();
    if (layout.width <= 0 || layout.height <= 0)
      return Err{"moving the pointer failed: the desktop has no outputs"};
    // Absolute motion spans the layout's bounding box; a point beyond it lands on its edge.
    const std::int64_t left = layout.x, top = layout.y;
    const auto within_x = std::clamp<std::int64_t>(x, left, left + layout.width - 1) - left;
    const auto within_y = std::clamp<std::int64_t>(y, top, top + layout.height - 1) - top;
    zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), static_cast<std::uint32_t>(within_x),
                                            static_cast<std::uint32_t>(within_y),
                                            static_cast<std::uint32_t>(layout.width),
                                            static_cast<std::uint32_t>(layout.height));
    zwlr_virtual_pointer_v1_frame(pointer);
    return settle("moving the pointer");
  }

  Result<void> click(MouseButton button) {
    zwlr_virtual_pointer_v1* pointer = TRY(pointer_on_connection());
    const std::uint32_t code = button == MouseButton::middle  ? BTN_MIDDLE
                               : button == MouseButton::right ? BTN_RIGHT
                                                              : BTN_LEFT;
    for (const auto state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, state);
      zwlr_virtual_pointer_v1_frame(pointer);
    }
    return settle("clicking");
  }

  Result<void> type_text(std::string_view text) {
    zwp_virtual_keyboard_v1* keyboard = TRY(keyboard_on_connection());
    std::size_t in_group = 0;
    auto group_start = std::chrono::steady_clock::now();
    for (const Stretch& stretch : split_into_stretches(text)) {
      const auto keymap = TRY(keymap_for(stretch));
      TRY(upload_keymap(keyboard, keymap));
      // A new keymap starts with no modifier in effect; say so, since clients only learn the
      // modifier state from what is sent.
      zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
      if (!keyboard_taken_) {
        TRY(take_in(WL_SEAT_CAPABILITY_KEYBOARD, "typing"));
        keyboard_taken_ = true;
      }
      for (const std::uint32_t key : stretch.keys) {
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (++in_group == keys_per_group) {
          TRY(settle("typing"));
          std::this_thread::sleep_until(group_start + group_interval);
          in_group = 0;
          group_start = std::chrono::steady_clock::now();
        }
      }
    }
    return settle("typing");
  }

private:
  Result<Connection*> renew_connection() {
    return wayland::renew(connection_, [this] { drop_devices(); });
  }

  void drop_devices() {
    if (pointer_)
      zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_)
      zwp_virtual_keyboard_v1_destroy(keyboard_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    keyboard_taken_ = false;
    seat_capabilities_ = 0;
  }

  // A failure that broke the connection leaves nothing worth keeping.
  Result<void> failed(Result<void> result) {
    if (!result && connection_ && connection_->display.broken()) {
      drop_devices();
      connection_.reset();
    }
    return result;
  }

  // Waits until the compositor has handled everything sent.
  Result<void> settle(const char* what) { return failed(connection_->display.round_trip(what)); }

  // The seat, bound once per connection with its capabilities followed; null when there is none.
  Result<wl_seat*> bind_seat() {
    auto& globals = connection_->globals;
    const bool bound_before = globals.bound_version(wl_seat_interface) != 0;
    auto* seat = static_cast<wl_seat*>(globals.bind(wl_seat_interface, 1));
    if (seat && !bound_before) {
      wl_seat_add_listener(seat, &seat_listener, &seat_capabilities_);
      TRY(settle("asking for the seat"));
    }
    return seat;
  }

  // Lets the compositor take in a device just made. When the device is the first of its kind on
  // the seat, clients learn only now that the seat has one and ask for it in their own time,
  // unseen by us; the little wait gives them that time, once per connection.
  Result<void> take_in(std::uint32_t capability, const char* what) {
    const bool seat_had_one = seat_capabilities_ & capability;
    TRY(settle(what));
    if (!seat_had_one)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {};
  }

  Result<zwlr_virtual_pointer_v1*> pointer_on_connection() {
    Globals& globals = TRY(renew_connection())->globals;
    auto* manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        globals.bind(zwlr_virtual_pointer_manager_v1_interface, 2));
    if (!manager)
      return Err{no_pointer_control};
    if (!pointer_) {
      wl_seat* seat = TRY(bind_seat());
      pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
      TRY(take_in(WL_SEAT_CAPABILITY_POINTER, "moving the pointer"));
    }
    return pointer_;
  }

  Result<zwp_virtual_keyboard_v1*> keyboard_on_connection() {
    Globals& globals = TRY(renew_connection())->globals;
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        globals.bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager)
      return Err{no_keyboard_control};
    if (!keyboard_) {
      wl_seat* seat = TRY(bind_seat());
      if (!seat)
        return Err{"typing failed: the compositor has no seat"};
      keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    }
    return keyboard_;
  }

  friend class VirtualSession;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  // On connection_, made on first use.
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  bool keyboard_taken_ = false;         // the compositor has had its round trip with the keyboard
  std::uint32_t seat_capabilities_ = 0; // as the seat last announced them
};

// Holds the turn for its life: one session at a time uses the kept connection.
class VirtualSession final : public InputSession {
public:
  VirtualSession(VirtualInput& input, std::unique_lock<std::mutex> turn)
      : input_(input), turn_(std::move(turn)) {}

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    return input_.move_pointer(x, y);
  }
  Result<void> click(MouseButton button) override { return input_.click(button); }
  Result<void> type_text(std::string_view text) override { return input_.type_text(text); }

private:
  VirtualInput& input_;
  std::unique_lock<std::mutex> turn_;
};

Result<std::unique_ptr<InputSession>> VirtualInput::offer() {
  std::unique_lock turn(mutex_);
  Globals& globals = TRY(renew_connection())->globals;
  if (!globals.bind(zwlr_virtual_pointer_manager_v1_interface, 2) &&
      !globals.bind(zwp_virtual_keyboard_manager_v1_interface, 1))
    return std::unique_ptr<InputSession>();
  return std::unique_ptr<InputSession>(new VirtualSession(*this, std::move(turn)));
}

} // namespace

Result<std::unique_ptr<InputSession>> offer_virtual_input() {
  return VirtualInput::instance().offer();
}

} // namespace platform::wlroots
