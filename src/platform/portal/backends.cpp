#include "platform/portal/backends.hpp"

#include "platform/portal/remote_desktop.hpp"
#include "platform/portal/screenshot.hpp"
#include "platform/wayland/backends.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace platform::portal {
namespace {

// Whether the session bus's portal has the interface. Asked once per session bus: the portal is
// started on demand and does not lose interfaces while it runs.
bool portal_has(const char* interface) {
  static std::mutex mutex;
  static std::string known_address;
  static std::vector<std::string> present;
  static std::vector<std::string> absent;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::lock_guard lock(mutex);
  if (known_address != (address ? address : "")) {
    known_address = address ? address : "";
    present.clear();
    absent.clear();
  }
  if (std::find(present.begin(), present.end(), interface) != present.end())
    return true;
  if (std::find(absent.begin(), absent.end(), interface) != absent.end())
    return false;
  auto bus = PortalBus::connect();
  const bool has = bus && bus.value().property(interface, "version") != nullptr;
  (has ? present : absent).push_back(interface);
  return has;
}

LogicalArea logical_area(const Display& display) {
  const double scale = display.scale_factor > 0 ? display.scale_factor : 1.0;
  return LogicalArea{display.x, display.y,
                     static_cast<std::uint32_t>(std::lround(display.width / scale)),
                     static_cast<std::uint32_t>(std::lround(display.height / scale))};
}

// The logical rectangle that holds every display: what the portal's picture shows.
Result<LogicalArea> desktop_area() {
  ScreenList* outputs = TRY(wayland::offer_outputs());
  if (!outputs)
    return Err{"screenshot: this desktop describes no displays to applications"};
  const auto displays = TRY(outputs->list_displays());
  if (displays.empty())
    return Err{"No screens found"};
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& display : displays) {
    const LogicalArea area = logical_area(display);
    left = std::min<std::int64_t>(left, area.x);
    top = std::min<std::int64_t>(top, area.y);
    right = std::max<std::int64_t>(right, std::int64_t{area.x} + area.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{area.y} + area.height);
  }
  return LogicalArea{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)};
}

class PortalCapture final : public ScreenCapture {
public:
  Result<void> capture_into(const Display& display, RgbaImage& image) override {
    const LogicalArea desktop = TRY(desktop_area());
    RgbaImage picture = TRY(portal_.take_desktop_picture());
    image = TRY(crop_desktop_picture(std::move(picture), desktop, logical_area(display)));
    return {};
  }

private:
  ScreenshotPortal portal_;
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

class PortalInput final : public InputFacility {
public:
  Result<std::unique_ptr<InputSession>> open_session() override {
    TRY(shared_remote_desktop().open());
    return std::unique_ptr<InputSession>(new PortalInputSession);
  }
};

} // namespace

Result<ScreenCapture*> offer_screenshot_portal() {
  static PortalCapture capture;
  return portal_has("org.freedesktop.portal.Screenshot") ? &capture : nullptr;
}

Result<InputFacility*> offer_remote_desktop_portal() {
  static PortalInput input;
  return portal_has("org.freedesktop.portal.RemoteDesktop") ? &input : nullptr;
}

} // namespace platform::portal
