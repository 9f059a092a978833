#include "lib/app_context.hpp"

namespace lib {

platform::desktop::AppContext
build_app_context(std::span<const platform::desktop::EmbeddedFile> files) {
  platform::desktop::AppContext context;
  context.identity = {
      .identifier = std::string(app_identifier),
      .product_name = "Corvane",
      .version = "0.1.0",
      .semantic_version = {0, 1, 0},
      .package_name = "corvane-app",
      .package_description = "Corvane Desktop App",
      .package_author = "Corvane",
  };
  context.windows.push_back({
      .label = "main",
      .title = "Corvane",
      .page = "index.html",
      .width = 380,
      .height = 560,
      .centred = true,
      .resizable = false,
      .visible = false,
      // The state word and the calls the activity list shows; "tool-enabled" is a passing
      // notice that a page opened later should not replay.
      .events_kept_until_subscribed = {{"connection-status", 1}, {"tool-called", 20}},
  });
  context.tray = {
      .id = "tray",
      .title = "Corvane",
      .template_picture = true,
      .menu_on_left_click = false,
  };
  context.files = files;
  context.window_icon = assets::window_icon();
  context.tray_picture = assets::tray_picture();
  context.grant = {
      .window = "main",
      .events = {"connection-status", "tool-called", "tool-enabled"},
  };
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  return context;
}

platform::desktop::AppContext
app_context_entry(std::span<const platform::desktop::EmbeddedFile> files) {
  return build_app_context(files);
}

} // namespace lib
