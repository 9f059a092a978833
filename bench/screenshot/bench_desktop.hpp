#pragma once
// The screens the screenshot benchmark measures, set up on the session's own display: a photo or
// a flat colour as the desktop's background, and in front of it, once opened, a GTK widget window
// and two terminals with text. On X11 (no window manager) the background is the root window's; on
// sway it is swaybg's, and the windows float where a user might have placed them.
#include "platform/capture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace bench {

class BenchDesktop {
public:
  // For the session that the environment names: sway when SWAYSOCK is set, else X11.
  static std::unique_ptr<BenchDesktop> open();
  virtual ~BenchDesktop() = default; // ends the programs it started

  virtual void show_background(const platform::RgbaImage& photo) = 0;
  virtual void show_flat_background() = 0;
  // Starts the programs; returns once their windows are shown (not necessarily drawn yet).
  virtual void open_windows() = 0;

  // How the session is named in the figures, and its usual screenshot program's command line.
  virtual std::string session_name() const = 0;
  virtual std::vector<std::string> reference_command(const std::string& file) const = 0;
};

} // namespace bench
