/*
 * Turns the X test display into pictures and input for the tests. capture reads a root-window area
 * pixel by pixel into a packed RGB Picture, settled repeats captures until two in a row agree, and
 * Picture::regions flood-fills a picture into connected blocks of matching colour. Pointer, wheel
 * and key input go through the XTest extension, each call ending with XSync so the server has
 * handled the fake events before the caller looks again. clipboard_text asks the CLIPBOARD owner
 * to convert its content to UTF-8 onto a throwaway window and polls for the answer. Every call
 * shares the one display connection opened in the constructor.
 */
#include "screen_driver.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <png.h>
#include <stdexcept>
#include <thread>

namespace e2e_test {

// The uint8_t channels are promoted to int before subtracting, so differences can be negative and
// abs applies; (10,20,30) against (12,18,33) with tolerance 2 fails on blue alone.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

Picture::Picture(int width, int height, std::vector<Rgb> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

std::vector<Region> Picture::regions(const std::function<bool(Rgb)>& match) const {
  std::vector<Region> found;
  std::vector<bool> seen(pixels_.size(), false);
  std::vector<int> stack;
  // Scans row by row; each matching pixel not yet claimed starts a new region, grown with an
  // explicit stack rather than recursion, whose depth would grow with the block's size.
  for (int start = 0; start < width_ * height_; ++start) {
    if (seen[static_cast<std::size_t>(start)] || !match(pixels_[static_cast<std::size_t>(start)]))
      continue;
    // Index maps to x = start % width_, y = start / width_; in a 100-wide picture index 250 is
    // (50, 2). The box starts as that one pixel and the count at 0, counted as each pixel is
    // popped.
    Region region{start % width_, start / width_, start % width_, start / width_, 0};
    // Marking on push rather than on pop keeps a pixel from being pushed twice by two neighbours.
    seen[static_cast<std::size_t>(start)] = true;
    stack.push_back(start);
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int x = at % width_, y = at / width_;
      ++region.pixels;
      region.left = std::min(region.left, x);
      region.right = std::max(region.right, x);
      region.top = std::min(region.top, y);
      region.bottom = std::max(region.bottom, y);
      // Only edge-sharing neighbours join, so two blocks touching at a corner alone stay separate
      // regions.
      const auto visit = [&](int nx, int ny) {
        if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_)
          return;
        const auto next = static_cast<std::size_t>(ny * width_ + nx);
        if (!seen[next] && match(pixels_[next])) {
          seen[next] = true;
          stack.push_back(static_cast<int>(next));
        }
      };
      visit(x - 1, y);
      visit(x + 1, y);
      visit(x, y - 1);
      visit(x, y + 1);
    }
    found.push_back(region);
  }
  // Ordered by pixel count, not box size; std::ranges::sort is not stable, so equal counts come in
  // no fixed order.
  std::ranges::sort(found, std::ranges::greater{}, &Region::pixels);
  return found;
}

void Picture::save_png(const std::filesystem::path& path) const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGB;
  // Row stride 0 means rows packed at width*3 bytes, which matches pixels_ because Rgb is three
  // bytes.
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels_.data(), 0, nullptr))
    throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
}

ScreenDriver::ScreenDriver() : display_(XOpenDisplay(nullptr)) {
  if (!display_)
    throw std::runtime_error("cannot open the display");
}

ScreenDriver::~ScreenDriver() {
  XCloseDisplay(display_);
}

Picture ScreenDriver::capture(const Area& area) {
  // XDestroyImage is a macro, so the deleter wraps it.
  const auto destroy = [](XImage* image) {
    XDestroyImage(image);
  };
  // XGetImage yields null when the request fails, such as an area reaching past the screen; the
  // unique_ptr frees the image on every exit, the throw included.
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(display_, DefaultRootWindow(display_), area.x, area.y,
                static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes,
                ZPixmap),
      destroy);
  if (!image)
    throw std::runtime_error("cannot capture the screen area");
  // A channel's value from its mask, whatever the visual's byte order.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    // The shift counts the mask's trailing zero bits: red_mask 0xff0000 gives shift 16, so pixel
    // 0x58a6ff yields 0x58.
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<std::uint8_t>((pixel >> shift) & mask);
  };
  std::vector<Rgb> pixels;
  pixels.reserve(static_cast<std::size_t>(area.width * area.height));
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      pixels.push_back({channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                        channel(pixel, image->blue_mask)});
    }
  return Picture(area.width, area.height, std::move(pixels));
}

std::optional<Picture> ScreenDriver::settled(const Area& area, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Picture last = capture(area);
  // The deadline is checked only before each sleep, so the call can overrun it by one sleep and
  // capture.
  while (std::chrono::steady_clock::now() < deadline) {
    // Longer than the page's transitions take to move a pixel, far shorter than a pulse cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    Picture next = capture(area);
    if (next == last)
      return next;
    last = std::move(next);
  }
  return std::nullopt;
}

void ScreenDriver::move_pointer(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void ScreenDriver::scroll(int x, int y, Wheel direction, int notches) {
  move_pointer(x, y);
  // X reports the wheel as buttons 4 (up) and 5 (down); each notch is one press and release.
  const unsigned button = direction == Wheel::Up ? 4 : 5;
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
  XSync(display_, False);
}

void ScreenDriver::press_key(const std::string& keysym_name) {
  const KeySym keysym = XStringToKeysym(keysym_name.c_str());
  // An unknown name gives NoSymbol, and a keysym absent from the keyboard map gives keycode 0;
  // both end in the throw.
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
  if (!code)
    throw std::invalid_argument("no key for " + keysym_name);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

std::optional<std::string> ScreenDriver::clipboard_text(std::chrono::milliseconds timeout) {
  // An unmapped 1x1 window exists only to receive the owner's reply in its target property.
  const Window requestor =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const Atom target = XInternAtom(display_, "E2E_CLIPBOARD", False);
  XConvertSelection(display_, clipboard, utf8, target, requestor, CurrentTime);
  XFlush(display_);

  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    // Polling with a 10 ms sleep, rather than a blocking wait, keeps the timeout in force when no
    // owner answers.
    if (!XCheckTypedWindowEvent(display_, requestor, SelectionNotify, &event)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    answered = true;
    // None means the owner refused or nothing owns the selection; the loop ends and nullopt is
    // returned.
    if (event.xselection.property == None)
      break;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 1<<20 32-bit units and deletes the property as it reads; any other type, such
    // as an incremental transfer, leaves text empty.
    if (XGetWindowProperty(display_, requestor, target, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        type == utf8 && format == 8)
      text.emplace(reinterpret_cast<const char*>(data), items);
    if (data)
      XFree(data);
  }
  XDestroyWindow(display_, requestor);
  XSync(display_, False);
  return text;
}

} // namespace e2e_test
