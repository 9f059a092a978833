#pragma once
// The application context: everything the desktop layer needs before its event loop starts,
// compiled into the program and read-only once built. Any thread may read it.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

// One page file, stored as a Brotli stream and decompressed on every request.
struct EmbeddedFile {
  std::string_view key; // "/" followed by the path, e.g. "/index.html"
  std::span<const std::uint8_t> brotli;
};

// Straight RGBA, 8 bits per channel, rows from the top.
struct Picture {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct Identity {
  std::string identifier;
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string package_name;
  std::string package_description;
  std::string package_author;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page; // path of an embedded file, relative to the root
  int width = 0;    // inner size in logical pixels
  int height = 0;
  bool centred = false;
  bool resizable = true;
  bool visible = true;
  // The page is created when the window is first shown, after events it would have followed.
  // For each event named here the latest payloads, up to the count, are kept and handed to the
  // page when it subscribes; other events sent before then are not kept.
  std::map<std::string, std::size_t, std::less<>> events_kept_until_subscribed;
};

struct TrayConfig {
  std::string id;
  std::string title;
  // Desktops that draw template pictures as a one-colour mask may do so; ours shows it as is.
  bool template_picture = false;
  bool menu_on_left_click = true;
};

// What the page of one window may ask of the host beyond the application's own commands: the
// host events it may subscribe to. Every other framework command is refused.
struct Grant {
  std::string window;
  std::vector<std::string> events;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  TrayConfig tray;
  std::span<const EmbeddedFile> files;
  Picture window_icon;
  Picture tray_picture;
  Grant grant;
  // Packaging only; the running program does not use them.
  std::vector<std::string> bundle_icons;
};

} // namespace platform::desktop
