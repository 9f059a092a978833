#include "platform/session/facilities.hpp"

#include "platform/portal/backends.hpp"
#include "platform/session/backends.hpp"
#include "platform/session/kind.hpp"
#include "platform/wayland/backends.hpp"
#include "platform/x11/input.hpp"
#include "platform/x11/screen.hpp"

#include <vector>

namespace platform {
namespace {

template <class Facility> using Offers = std::vector<Offer<Facility>>;

struct SessionBackends {
  Offers<ScreenList> screens;
  Offers<ScreenCapture> capture;
  Offers<InputFacility> input;
};

template <class Facility> Result<Facility*> offered(Facility& facility) {
  return &facility;
}

// Each list in the order of preference.
const SessionBackends& session_backends() {
  static const SessionBackends x11_session{
      .screens = {[] {
        return offered(x11::screen_list());
      }},
      .capture = {[] {
        return offered(x11::screen_capture());
      }},
      .input = {[] {
        return offered(x11::input_facility());
      }},
  };
  static const SessionBackends wayland_session{
      .screens = {wayland::offer_outputs},
      // The desktop portal serves where the compositor offers no wlroots protocols (GNOME, KDE).
      .capture = {wayland::offer_screencopy, portal::offer_screenshot_portal},
      .input = {wayland::offer_virtual_input, portal::offer_remote_desktop_portal},
  };
  return session_kind() == SessionKind::wayland ? wayland_session : x11_session;
}

// The facility of the first backend that offers it; null when none does.
template <class Facility> Result<Facility*> first_offered(const Offers<Facility>& offers) {
  for (const auto offer : offers) {
    auto facility = offer();
    if (!facility || facility.value())
      return facility;
  }
  return nullptr;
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

Result<std::vector<Display>> list_displays() {
  ScreenList* screens = TRY(first_offered(session_backends().screens));
  if (!screens)
    return Err{"screen info: this desktop describes no displays to applications"};
  return screens->list_displays();
}

Result<void> capture_display_into(const Display& display, RgbaImage& image) {
  ScreenCapture* capture = TRY(first_offered(session_backends().capture));
  if (!capture)
    return Err{no_screen_capture};
  return capture->capture_into(display, image);
}

Result<std::unique_ptr<InputSession>> open_input() {
  InputFacility* input = TRY(first_offered(session_backends().input));
  if (!input)
    return std::unique_ptr<InputSession>(new UnofferedInput);
  return input->open_session();
}

} // namespace platform
