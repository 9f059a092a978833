#pragma once
// The relay bridge's view of the running application, over the desktop layer: page events to
// every window and the tooltip of the tray icon `tray`.
#include "connection/app_handle.hpp"
#include "platform/desktop/app.hpp"

#include <memory>

namespace lib {

std::shared_ptr<connection::AppHandle> desktop_app_handle(platform::desktop::App::Handle app);

} // namespace lib
