#pragma once
// A small application context for tests of the desktop layer: one 200 x 200 window `main` that
// shows `page` from `files`, a tray icon `tray`, tiny pictures, and a grant for `events`.
#include "platform/desktop/context.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace test_support {

struct TestWindow {
  std::string name; // e.g. "bridge-test"; also the window's title
  std::string page;
  bool visible = false;
  std::map<std::string, std::size_t, std::less<>> events_kept_until_subscribed;
};

inline platform::desktop::AppContext
test_app_context(const TestWindow& window, std::span<const platform::desktop::EmbeddedFile> files,
                 std::vector<std::string> events) {
  static const std::uint8_t tiny_picture[16] = {};
  platform::desktop::AppContext context;
  context.identity = {.identifier = "com.dembra.corvane." + window.name,
                      .product_name = window.name,
                      .version = "0.1.0",
                      .semantic_version = {0, 1, 0},
                      .package_name = window.name,
                      .package_description = "",
                      .package_author = ""};
  context.windows.push_back({.label = "main",
                             .title = window.name,
                             .page = window.page,
                             .width = 200,
                             .height = 200,
                             .centred = true,
                             .resizable = false,
                             .visible = window.visible,
                             .events_kept_until_subscribed = window.events_kept_until_subscribed});
  context.tray = {
      .id = "tray", .title = "", .template_picture = false, .menu_on_left_click = false};
  context.files = files;
  context.window_icon = {tiny_picture, 2, 2};
  context.tray_picture = {tiny_picture, 2, 2};
  context.grant = {.window = "main", .events = std::move(events)};
  return context;
}

} // namespace test_support
