#pragma once
// A test's view of the X display: finding the app's windows and tray icon, clicking with XTest
// and asking a window to close the way a window manager does.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace test_support {

// An X window id; Xlib's own header stays out of test sources because its macros clash with
// GoogleTest's.
using XWindow = unsigned long;

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class XSession {
public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Viewable top-level windows titled `title`.
  std::vector<XWindow> visible_toplevels(const std::string& title);
  // The windows of the tree that carry _XEMBED_INFO and sit in the host: the embedded tray icons.
  std::vector<XWindow> tray_icons();
  // The first of them.
  std::optional<XWindow> tray_icon();
  // Viewable override-redirect top-level windows (pop-up menus).
  std::vector<XWindow> popups();
  // The centre of the tray icon once the app has given it its menu and click handler. The icon
  // is embedded before that, and its embedded window may still be replaced, so the icon is
  // looked up afresh and right-clicked until its menu opens; the menu is then dismissed.
  std::optional<std::pair<int, int>> ready_tray_icon();
  // Opens the menu of the tray icon at `icon` and picks its first ("Open Corvane") or second
  // ("Quit") item; false when the menu does not open or does not close after the pick.
  bool choose_from_tray_menu(std::pair<int, int> icon, int item);

  Geometry geometry(XWindow window);
  // The window that has the keyboard focus, or a descendant of it.
  bool has_focus(XWindow window);
  void click(int x, int y, unsigned button);
  // The window manager's close request: WM_PROTOCOLS / WM_DELETE_WINDOW.
  void request_close(XWindow window);

private:
  bool is_embedded(XWindow window);
  void walk(XWindow window, const std::function<void(XWindow)>& visit);
  _XDisplay* display_;
};

// Polls `condition` until it holds or the deadline passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

} // namespace test_support
