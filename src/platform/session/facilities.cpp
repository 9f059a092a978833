#include "platform/session/facilities.hpp"

#include "platform/portal/offers.hpp"
#include "platform/session/kind.hpp"
#include "platform/session/offer.hpp"
#include "platform/wayland/outputs.hpp"
#include "platform/wlroots/offers.hpp"
#include "platform/x11/offers.hpp"

namespace platform {

template <class Use> using Offers = std::vector<Offer<Use>>;

struct SessionBackends {
  Offers<ScreenList> screens;
  Offers<ScreenCapture> capture;
  Offers<InputSession> input;
};

namespace {

// Each list in the order of preference.
const SessionBackends& backends_of(SessionKind kind) {
  static const SessionBackends x11_session{
      .screens = {x11::offer_screens},
      .capture = {x11::offer_capture},
      .input = {x11::offer_input},
  };
  static const SessionBackends wayland_session{
      .screens = {wayland::offer_outputs},
      // The desktop portal serves where the compositor offers no wlroots protocols (GNOME, KDE).
      .capture = {wlroots::offer_screencopy, portal::offer_screenshot_portal},
      .input = {wlroots::offer_virtual_input, portal::offer_remote_desktop_portal},
  };
  return kind == SessionKind::wayland ? wayland_session : x11_session;
}

// The use of the first backend that offers one; null when none does.
template <class Use> Result<std::unique_ptr<Use>> first_offered(const Offers<Use>& offers) {
  for (const auto offer : offers) {
    auto use = offer();
    if (!use || use.value())
      return use;
  }
  return std::unique_ptr<Use>();
}

// Where the desktop lets no application drive its pointer and keyboard, each operation says
// which control is missing.
class UnofferedInput final : public InputSession {
public:
  Result<void> move_pointer(std::int32_t, std::int32_t) override { return Err{no_pointer_control}; }
  Result<void> click(MouseButton) override { return Err{no_pointer_control}; }
  Result<void> type_text(std::string_view) override { return Err{no_keyboard_control}; }
};

} // namespace

Result<void> Screens::capture_into(const Display& display, RgbaImage& image) {
  if (!capture_chosen_) {
    capture_ = TRY(first_offered(backends_->capture));
    capture_chosen_ = true;
  }
  if (!capture_)
    return Err{no_screen_capture};
  return capture_->capture_into(displays_, display, image);
}

Result<Screens> list_screens() {
  const SessionBackends& backends = backends_of(session_kind());
  const std::unique_ptr<ScreenList> screens = TRY(first_offered(backends.screens));
  if (!screens)
    return Err{"screen info: this desktop describes no displays to applications"};
  return Screens(backends, TRY(screens->list_displays()));
}

Result<std::vector<Display>> list_displays() {
  return TRY(list_screens()).displays();
}

Result<std::unique_ptr<InputSession>> open_input() {
  std::unique_ptr<InputSession> input = TRY(first_offered(backends_of(session_kind()).input));
  if (!input)
    return std::unique_ptr<InputSession>(new UnofferedInput);
  return input;
}

} // namespace platform
