/*
 * Wraps one Xlib display connection for desktop tests. It walks the window tree to find viewable
 * titled top-level windows, embedded tray icons and override-redirect pop-ups, reads geometry in
 * root coordinates and the focus, and injects clicks through XTest. ready_tray_icon and
 * choose_from_tray_menu combine these lookups with polling through eventually, so a test first
 * waits for a working tray icon and then passes its centre in to pick menu items. Every X error is
 * ignored, so requests about vanished windows simply fail.
 */
#include "support/desktop/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdexcept>

namespace test_support {

XSession::XSession() : display_(XOpenDisplay(nullptr)) {
  if (!display_)
    throw std::runtime_error("cannot open the display");
  // Windows come and go while the tests look at them (menus, the app ending); a request about a
  // window that has gone just fails.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XSession::~XSession() {
  XCloseDisplay(display_);
}

// Depth-first, visiting a window before its children; a window that has gone ends the descent on
// that branch.
void XSession::walk(Window window, const std::function<void(Window)>& visit) {
  visit(window);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, window, &root, &parent, &children, &count))
    return;
  // Copied before XFree so the recursion does not hold on to Xlib's buffer.
  std::vector<Window> list(children, children + count);
  if (children)
    XFree(children);
  for (Window child : list)
    walk(child, visit);
}

std::vector<Window> XSession::visible_toplevels(const std::string& title) {
  std::vector<Window> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    char* name = nullptr;
    // Pop-up menus carry the application's name too, and the tray icon's plug is a titled
    // top-level window until the host embeds it.
    if (XGetWindowAttributes(display_, children[i], &attributes) &&
        attributes.map_state == IsViewable && !attributes.override_redirect &&
        !is_embedded(children[i]) && XFetchName(display_, children[i], &name) && name) {
      if (title == name)
        found.push_back(children[i]);
    }
    // XFetchName may hand back a name even when it does not match, so it is freed either way.
    if (name)
      XFree(name);
  }
  if (children)
    XFree(children);
  return found;
}

bool XSession::is_embedded(Window window) {
  // A window counts as embedded when it carries _XEMBED_INFO of any type; only its presence is
  // tested, so at most two items are fetched.
  const Atom xembed_info = XInternAtom(display_, "_XEMBED_INFO", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display_, window, xembed_info, 0, 2, False, AnyPropertyType,
                                        &type, &format, &items, &after, &data) == Success &&
                     type != None;
  if (data)
    XFree(data);
  return found;
}

std::vector<Window> XSession::tray_icons() {
  std::vector<Window> found;
  walk(DefaultRootWindow(display_), [&](Window window) {
    XWindowAttributes attributes;
    if (!is_embedded(window) || !XGetWindowAttributes(display_, window, &attributes) ||
        attributes.map_state != IsViewable)
      return;
    // Embedded: a descendant of the host, no longer a top-level window.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // A window with the property that still sits directly under the root is the unembedded plug
    // and is skipped.
    if (XQueryTree(display_, window, &root, &parent, &children, &count) && parent != root)
      found.push_back(window);
    if (children)
      XFree(children);
  });
  return found;
}

std::optional<Window> XSession::tray_icon() {
  const auto icons = tray_icons();
  if (icons.empty())
    return std::nullopt;
  return icons.front();
}

std::vector<Window> XSession::popups() {
  std::vector<Window> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, children[i], &attributes) &&
        attributes.map_state == IsViewable && attributes.override_redirect &&
        attributes.height > 20)
      found.push_back(children[i]);
  }
  if (children)
    XFree(children);
  return found;
}

// Up to five rounds: each looks the icon up again, right-clicks its centre and waits 3 seconds for
// a pop-up. A round without a menu tries again, and no icon within 15 seconds ends the search.
std::optional<std::pair<int, int>> XSession::ready_tray_icon() {
  using namespace std::chrono_literals;
  constexpr unsigned left = 1, right = 3;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::optional<Window> icon;
    if (!eventually([&] { return (icon = tray_icon()).has_value(); }))
      return std::nullopt;
    const Geometry at = geometry(*icon);
    // For an icon at (100, 0) of size 24 by 24, the centre is (112, 12).
    const std::pair<int, int> centre{at.x + at.width / 2, at.y + at.height / 2};
    click(centre.first, centre.second, right);
    if (eventually([&] { return !popups().empty(); }, 3s)) {
      // A click far from the menu and the panel dismisses it.
      click(5, 1000, left);
      // The menu must be gone before returning, so the caller's next click does not land on it.
      if (!eventually([&] { return popups().empty(); }))
        return std::nullopt;
      return centre;
    }
  }
  return std::nullopt;
}

bool XSession::choose_from_tray_menu(std::pair<int, int> icon, int item) {
  constexpr unsigned left = 1, right = 3;
  click(icon.first, icon.second, right);
  std::vector<Window> menus;
  if (!eventually([&] { return !(menus = popups()).empty(); }))
    return false;
  const auto g = geometry(menus.front());
  // The menu is treated as two equal rows: item 0 is clicked at a quarter of its height and item 1
  // at three quarters. For a menu at y 500 with height 80, item 1 is clicked at y 560.
  click(g.x + g.width / 2, g.y + g.height * (2 * item + 1) / 4, left);
  return eventually([&] { return popups().empty(); });
}

Geometry XSession::geometry(Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  // Translates the window's origin to root coordinates; the size comes from its attributes.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

bool XSession::has_focus(Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  bool inside = false;
  // The whole subtree is searched, since the focus may sit on a child window rather than on the
  // window itself.
  walk(window, [&](Window candidate) { inside = inside || candidate == focus; });
  return inside;
}

void XSession::click(int x, int y, unsigned button) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  // Flushes the fake events and waits until the server has processed them.
  XSync(display_, False);
}

void XSession::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

} // namespace test_support
