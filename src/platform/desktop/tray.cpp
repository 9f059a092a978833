#include "platform/desktop/tray.hpp"

#include "platform/desktop/tray_kinds.hpp"

#include <gdk/gdkx.h>

namespace platform::desktop {

Result<std::unique_ptr<Tray>> make_tray(const TrayConfig& config, const Picture& picture,
                                        TrayHooks hooks) {
  // An XEmbed icon lives on the display of the process's windows, so this asks GDK which that is
  // rather than asking session_kind() (session/kind.hpp), which chooses the desktop facilities'
  // backends: the two differ only where GDK_BACKEND=x11 puts the windows on Xwayland in a Wayland
  // session, whose X11 tray hosts show the icon while its screens still come from the compositor.
  GdkDisplay* display = gdk_display_get_default();
  const bool windows_on_x11 = display && GDK_IS_X11_DISPLAY(display);
  GError* error = nullptr;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  GErrorPtr bus_error(error);
  // With no watcher yet, windows on X11 keep to the XEmbed tray that X11 panels commonly host;
  // elsewhere only a StatusNotifierWatcher can ever show the icon.
  if (bus && (watcher_on_bus(bus.get()) || !windows_on_x11))
    return make_sni_tray(std::move(bus), config, picture, std::move(hooks));
  if (windows_on_x11)
    return make_status_icon_tray(config, picture, std::move(hooks));
  return Err{std::string("no tray host can be reached without the session bus: ") +
             (bus_error ? bus_error->message : "unknown error")};
}

} // namespace platform::desktop
