#include "platform/keysym.hpp"
#include "platform/utf8.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/offers.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::x11 {
namespace {

struct KeyChoice {
  KeyCode code;
  bool shifted;
};

// The keyboard as typing finds it, plus the spare keys lent to characters the layout lacks. The
// lent keys are given back when typing ends.
class Keyboard {
public:
  explicit Keyboard(::Display* display) : display_(display) {
    XDisplayKeycodes(display, &min_code_, &max_code_);
    XkbStateRec state{};
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    shift_ = XKeysymToKeycode(display, XK_Shift_L);

    // Unshifted keys first, so that a symbol on two keys is typed without Shift.
    for (int level = 0; level < (shift_ ? 2 : 1); ++level)
      for (int code = min_code_; code <= max_code_; ++code) {
        const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), group, level);
        if (sym != NoSymbol)
          layout_.emplace(sym, KeyChoice{static_cast<KeyCode>(code), level == 1});
      }

    int per_code = 0;
    std::unique_ptr<KeySym, decltype(&XFree)> map(
        XGetKeyboardMapping(display, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1,
                            &per_code),
        &XFree);
    for (int code = min_code_; map && code <= max_code_; ++code) {
      const KeySym* syms = map.get() + static_cast<std::ptrdiff_t>(code - min_code_) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
        spares_.push_back(Spare{static_cast<KeyCode>(code), NoSymbol});
    }
  }

  ~Keyboard() {
    if (touched_ == 0)
      return;
    settle();
    KeySym none = NoSymbol;
    for (std::size_t i = 0; i < touched_; ++i)
      XChangeKeyboardMapping(display_, spares_[i].code, 1, &none, 1);
    XSync(display_, False);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Sends a press and release that types the keysym; false when no key can carry it.
  bool type(KeySym sym) {
    const auto choice = key_for(sym);
    if (!choice)
      return false;
    if (choice->shifted)
      XTestFakeKeyEvent(display_, shift_, True, CurrentTime);
    XTestFakeKeyEvent(display_, choice->code, True, CurrentTime);
    XTestFakeKeyEvent(display_, choice->code, False, CurrentTime);
    if (choice->shifted)
      XTestFakeKeyEvent(display_, shift_, False, CurrentTime);
    return true;
  }

private:
  struct Spare {
    KeyCode code;
    KeySym lent_to;
  };

  std::optional<KeyChoice> key_for(KeySym sym) {
    if (auto found = layout_.find(sym); found != layout_.end())
      return found->second;
    if (spares_.empty())
      return std::nullopt;
    for (const Spare& spare : spares_)
      if (spare.lent_to == sym)
        return KeyChoice{spare.code, false};
    // Clients that read the earlier lent keys late may miss a second change made meanwhile, so
    // each lending waits for the one before to be read.
    if (touched_ > 0)
      settle();
    if (next_spare_ == spares_.size()) {
      for (Spare& spare : spares_)
        spare.lent_to = NoSymbol;
      next_spare_ = 0;
    }
    Spare& spare = spares_[next_spare_++];
    touched_ = std::max(touched_, next_spare_);
    // The same symbol on both levels: with a single one, X would pair it with its lower-case
    // form and type that without Shift.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(display_, spare.code, 2, both, 1);
    spare.lent_to = sym;
    return KeyChoice{spare.code, false};
  }

  // Clients translate a key when they read its event, with the mapping the server has then; X
  // offers no way to learn when they have. Give them a moment to read what was sent before a
  // lent key changes again.
  void settle() {
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  ::Display* display_;
  int min_code_ = 0;
  int max_code_ = 0;
  KeyCode shift_ = 0;
  std::unordered_map<KeySym, KeyChoice> layout_;
  std::vector<Spare> spares_;
  std::size_t next_spare_ = 0;
  std::size_t touched_ = 0; // spares [0, touched_) need their empty mapping back
};

// An XTest session on a connection of its own.
class XTestSession final : public InputSession {
public:
  explicit XTestSession(Connection connection) : connection_(std::move(connection)) {}

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    // The protocol carries 16-bit coordinates; clamp so that a far-off point lands on the
    // screen's edge instead of wrapping around.
    constexpr std::int32_t low = std::numeric_limits<std::int16_t>::min();
    constexpr std::int32_t high = std::numeric_limits<std::int16_t>::max();
    ::Display* display = connection_.get();
    XTestFakeMotionEvent(display, DefaultScreen(display), std::clamp(x, low, high),
                         std::clamp(y, low, high), CurrentTime);
    return connection_.check("moving the pointer");
  }

  Result<void> click(MouseButton button) override {
    const unsigned number = button == MouseButton::middle  ? Button2
                            : button == MouseButton::right ? Button3
                                                           : Button1;
    XTestFakeButtonEvent(connection_.get(), number, True, CurrentTime);
    XTestFakeButtonEvent(connection_.get(), number, False, CurrentTime);
    return connection_.check("clicking");
  }

  Result<void> type_text(std::string_view text) override {
    {
      Keyboard keyboard(connection_.get());
      for (const char32_t c : utf8_code_points(text))
        if (!keyboard.type(keysym_for(c)))
          return Err{"typing failed: the keyboard has no key for U+" + [c] {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
            return std::string(hex);
          }()};
    }
    return connection_.check("typing");
  }

private:
  Connection connection_;
};

} // namespace

Result<std::unique_ptr<InputSession>> offer_input() {
  auto connection = TRY(Connection::open());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection.get(), &event_base, &error_base, &major, &minor))
    return Err{"the X server of display " + connection.name() + " has no XTEST extension"};
  return std::unique_ptr<InputSession>(new XTestSession(std::move(connection)));
}

} // namespace platform::x11
