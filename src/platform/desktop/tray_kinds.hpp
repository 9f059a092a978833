#pragma once
// The tray icon kinds behind make_tray. Main thread only.
#include "platform/desktop/tray.hpp"
#include "platform/gobject.hpp"

#include <gio/gio.h>

namespace platform::desktop {

// An XEmbed system tray icon (GtkStatusIcon).
Result<std::unique_ptr<Tray>> make_status_icon_tray(const TrayConfig& config,
                                                    const Picture& picture, TrayHooks hooks);

// A StatusNotifierItem on `bus`, with its menu exported through dbusmenu; it registers with every
// StatusNotifierWatcher that takes the watcher's name, now or later.
Result<std::unique_ptr<Tray>> make_sni_tray(GObjectPtr<GDBusConnection> bus,
                                            const TrayConfig& config, const Picture& picture,
                                            TrayHooks hooks);

// Whether a StatusNotifierWatcher owns its name on `bus` now.
bool watcher_on_bus(GDBusConnection* bus);

} // namespace platform::desktop
