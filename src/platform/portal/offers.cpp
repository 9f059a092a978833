#include "platform/portal/offers.hpp"

#include "platform/portal/remote_desktop.hpp"
#include "platform/portal/screenshot.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace platform::portal {
namespace {

// Whether the session bus's portal has the interface. Only a yes is kept (per session bus): the
// portal does not lose interfaces while it runs, but one that is missing now may start later.
Result<bool> portal_has(const char* interface) {
  static std::mutex mutex;
  static std::string known_address;
  static std::vector<std::string> present;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::lock_guard lock(mutex);
  if (known_address != (address ? address : "")) {
    known_address = address ? address : "";
    present.clear();
  }
  if (std::find(present.begin(), present.end(), interface) != present.end())
    return true;
  auto bus = PortalBus::connect();
  if (!bus)
    return false; // no session bus, no portal
  const bool has = TRY(bus.value().has_interface(interface));
  if (has)
    present.push_back(interface);
  return has;
}

// The portal and its kept bus serve every use.
class PortalCapture final : public ScreenCapture {
public:
  explicit PortalCapture(ScreenshotPortal& portal) : portal_(portal) {}

  Result<void> capture_into(const std::vector<Display>& displays, const Display& display,
                            RgbaImage& image) override {
    RgbaImage picture = TRY(portal_.take_desktop_picture());
    image = TRY(cut_display(std::move(picture), displays, display));
    return {};
  }

private:
  ScreenshotPortal& portal_;
};

// Every job's session is a view of the one portal session that lives as long as the program.
class PortalInputSession final : public InputSession {
public:
  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    return shared_remote_desktop().move_pointer(x, y);
  }
  Result<void> click(MouseButton button) override {
    return shared_remote_desktop().click(button == MouseButton::right    ? PointerButton::right
                                         : button == MouseButton::middle ? PointerButton::middle
                                                                         : PointerButton::left);
  }
  Result<void> type_text(std::string_view text) override {
    return shared_remote_desktop().type_text(text);
  }
};

} // namespace

Result<std::unique_ptr<ScreenCapture>> offer_screenshot_portal() {
  static ScreenshotPortal portal;
  auto has = portal_has("org.freedesktop.portal.Screenshot");
  if (!has)
    return Err{"screenshot: " + has.error()};
  if (!has.value())
    return std::unique_ptr<ScreenCapture>();
  return std::unique_ptr<ScreenCapture>(new PortalCapture(portal));
}

Result<std::unique_ptr<InputSession>> offer_remote_desktop_portal() {
  auto has = portal_has("org.freedesktop.portal.RemoteDesktop");
  if (!has)
    return Err{"desktop control: " + has.error()};
  if (!has.value())
    return std::unique_ptr<InputSession>();
  return std::unique_ptr<InputSession>(new PortalInputSession);
}

} // namespace platform::portal
