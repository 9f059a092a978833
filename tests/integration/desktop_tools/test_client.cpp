/*
 * Implements the X client the tests check results through: a deterministic colour pattern,
 * unmanaged windows mapped on top, a bounded event collector, and a recorder that turns KeyPress
 * events into UTF-8 text. open_window, and the tray wait it starts with, block in collect, which
 * drains the connection and polls its socket until a predicate holds or a deadline passes. While
 * alive, TypedText reads the client's connection on its own thread; wait_for joins that thread and
 * then reads the last events on the calling thread.
 */
#include "test_client.hpp"

#include <X11/Xutil.h>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>

namespace desktop_test {

// Each channel wraps modulo 256. At (10, 20): red 30+20 = 50, green 100+1 = 101, blue 10^20 = 30.
// At (100, 0), red 300 wraps to 44.
Rgb pattern_at(int x, int y) {
  return {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(y * 5 + x / 7),
          static_cast<std::uint8_t>(x ^ y)};
}

// XOpenDisplay(nullptr) connects to the display named by DISPLAY.
TestClient::TestClient() : display_(XOpenDisplay(nullptr)) {
  if (!display_)
    throw std::runtime_error("the test display cannot be opened");
}

TestClient::~TestClient() {
  XCloseDisplay(display_);
}

namespace {

// True once a viewable child of the root carries the tray panel's class hint. The names
// XGetClassHint allocates are freed on each match.
bool tray_panel_shown(::Display* display) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  bool shown = false;
  for (unsigned i = 0; i < count && !shown; ++i) {
    XWindowAttributes attributes{};
    XClassHint hint{};
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && XGetClassHint(display, children[i], &hint)) {
      shown = std::strcmp(hint.res_class, "trayer") == 0;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  XFree(children);
  return shown;
}

} // namespace

// The tray host starts beside the test; wait until its panel is up so that it is never mapped
// over the test's windows later.
void TestClient::wait_for_tray_host() {
  // Without the tray host's pid variable there is nothing to wait for.
  if (!std::getenv("CORVANE_TRAY_PID"))
    return;
  const Window root = DefaultRootWindow(display_);
  // Selecting substructure events on the root wakes collect whenever a top-level window changes,
  // so the predicate is checked again; it ignores the events and queries the tree itself.
  XSelectInput(display_, root, SubstructureNotifyMask);
  collect([this](const std::vector<XEvent>&) { return tray_panel_shown(display_); });
  XSelectInput(display_, root, NoEventMask);
  // XSync with discard set drops the root events queued meanwhile, so later collect calls do not
  // see them.
  XSync(display_, True);
}

Window TestClient::open_window(int x, int y, unsigned width, unsigned height, long event_mask) {
  wait_for_tray_host();
  XSetWindowAttributes attributes{};
  // With override_redirect, no window manager moves or decorates the window, so it stays at the
  // requested screen position.
  attributes.override_redirect = True;
  // StructureNotifyMask is always added so the MapNotify that the wait below looks for is
  // delivered.
  attributes.event_mask = event_mask | StructureNotifyMask;
  attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
  const Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
  XMapRaised(display_, window);
  // Waits until the newest event is this window's MapNotify, or the five-second default deadline
  // passes.
  collect([window](const std::vector<XEvent>& events) {
    return !events.empty() && events.back().type == MapNotify &&
           events.back().xmap.window == window;
  });
  return window;
}

void TestClient::paint_pattern(Window window, int x, int y, unsigned width, unsigned height) {
  const int screen = DefaultScreen(display_);
  // Four bytes per pixel, matching the 32-bit padding given to XCreateImage; XDestroyImage later
  // frees this buffer along with the image.
  auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
  XImage* image =
      XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                   ZPixmap, 0, data, width, height, 32, 0);
  for (unsigned row = 0; row < height; ++row)
    for (unsigned column = 0; column < width; ++column) {
      const Rgb c = pattern_at(x + static_cast<int>(column), y + static_cast<int>(row));
      // Packs the colour as 0xRRGGBB for the default 24-bit visual.
      XPutPixel(image, static_cast<int>(column), static_cast<int>(row),
                (static_cast<unsigned long>(c[0]) << 16) | (static_cast<unsigned long>(c[1]) << 8) |
                    c[2]);
    }
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XPutImage(display_, window, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(display_, gc);
  XDestroyImage(image);
  // XSync returns only after the server has processed the put, so the pixels are on screen when
  // this returns.
  XSync(display_, False);
}

std::vector<XEvent> TestClient::collect(const std::function<bool(const std::vector<XEvent>&)>& done,
                                        std::chrono::milliseconds wait) {
  // The deadline is fixed once, so the events collected do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<XEvent> events;
  // Flushes requests and waits for the server, so events caused by earlier requests are already
  // queued.
  XSync(display_, False);
  // done is checked before each event is taken, so a predicate true on an empty list returns at
  // once with nothing.
  while (!done(events)) {
    if (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      events.push_back(event);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    // With no events queued, waits on the connection's socket for at most the time left.
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
  return events;
}

TypedText::TypedText(TestClient& client, Window window) : client_(client), window_(window) {
  // A UTF-8 locale makes Xutf8LookupString return UTF-8 for non-ASCII keys.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // Asks Xlib for no input method server, so keys are translated locally.
  XSetLocaleModifiers("@im=none");
  im_ = XOpenIM(client.display(), nullptr, nullptr, nullptr);
  if (!im_)
    throw std::runtime_error("no input method");
  ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                  XNFocusWindow, window, nullptr);
  // Focus goes to the window so typed keys are delivered to it.
  XSetInputFocus(client.display(), window, RevertToParent, CurrentTime);
  XSync(client.display(), False);
  thread_ = std::thread([this] { pump(); });
}

TypedText::~TypedText() {
  // After wait_for the thread is already joined, and joinable() stops it being joined twice.
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  // The input context is destroyed before the input method it was made from is closed.
  XDestroyIC(ic_);
  XCloseIM(im_);
}

void TypedText::pump() {
  pollfd fd{ConnectionNumber(client_.display()), POLLIN, 0};
  while (!stop_) {
    read_pending();
    poll(&fd, 1, 10); // the timeout only bounds how late the stop flag is seen
  }
}

void TypedText::read_pending() {
  ::Display* display = client_.display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Only KeyPress events on this window count, and events the input method consumes are skipped.
    if (event.type != KeyPress || event.xkey.window != window_ || XFilterEvent(&event, 0))
      continue;
    char buffer[64];
    KeySym keysym = NoSymbol;
    Status status = 0;
    const int length = Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &keysym, &status);
    if (status != XLookupChars && status != XLookupBoth)
      continue; // a modifier
    std::lock_guard lock(mutex_);
    text_.append(buffer, static_cast<std::size_t>(length));
    for (int k = 0; k < length; ++k)
      code_points_ += (static_cast<unsigned char>(buffer[k]) & 0xc0) != 0x80;
    arrived_.notify_all();
  }
}

std::string TypedText::wait_for(std::size_t code_points) {
  {
    std::unique_lock lock(mutex_);
    // Returns after five seconds even if fewer characters have arrived.
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return code_points_ >= code_points; });
  }
  stop_ = true;
  // Once the thread is joined, only this thread reads the connection.
  thread_.join();
  XSync(client_.display(), False);
  // XSync first, so events the thread had not yet read are queued and then taken here.
  read_pending();
  std::lock_guard lock(mutex_);
  // Returns the text and leaves text_ empty.
  return std::exchange(text_, {});
}

int run(const std::string& command) {
  // std::system returns a wait status. A command ended by a signal yields -1 rather than an exit
  // code.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace desktop_test
