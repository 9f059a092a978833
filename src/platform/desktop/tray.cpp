#include "platform/desktop/tray.hpp"

#include "platform/desktop/tray_kinds.hpp"

namespace platform::desktop {

Result<std::unique_ptr<Tray>> make_tray(const TrayConfig& config, const Picture& picture,
                                        TrayHooks hooks) {
  return make_status_icon_tray(config, picture, std::move(hooks));
}

} // namespace platform::desktop
