#pragma once
// The tray icon kinds behind make_tray. Main thread only.
#include "platform/desktop/tray.hpp"

namespace platform::desktop {

// An XEmbed system tray icon (GtkStatusIcon).
Result<std::unique_ptr<Tray>> make_status_icon_tray(const TrayConfig& config,
                                                    const Picture& picture, TrayHooks hooks);

} // namespace platform::desktop
