#include "platform/x11/screen.hpp"

#include "platform/x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace platform {
namespace {

// Xft.dpi is what toolkits read for their scale; 96 dpi is scale 1.
float scale_factor(::Display* display) {
  const char* resources = XResourceManagerString(display);
  if (!resources)
    return 1.0f;
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources);
  float scale = 1.0f;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
    const char* text = value.addr;
    double dpi = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), dpi);
    if (error == std::errc() && std::isfinite(dpi) && dpi > 0)
      scale = static_cast<float>(dpi / 96.0);
  }
  XrmDestroyDatabase(database);
  return scale;
}

struct FreeMonitors {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

struct DestroyImage {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, DestroyImage>;

// A shared-memory image: the server writes the pixels straight into our memory, which spares the
// copy through the socket that makes XGetImage slow.
class SharedImage {
public:
  SharedImage(::Display* display, Visual* visual, int depth, unsigned width, unsigned height)
      : display_(display) {
    image_.reset(
        XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment_, width, height));
    if (!image_)
      return;
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
               IPC_CREAT | 0600);
    if (segment_.shmid < 0)
      return;
    void* memory = shmat(segment_.shmid, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1))
      return;
    segment_.shmaddr = image_->data = static_cast<char*>(memory);
    segment_.readOnly = False;
  }

  ~SharedImage() {
    if (attached_) {
      XShmDetach(display_, &segment_);
      XSync(display_, False);
    }
    if (segment_.shmaddr)
      shmdt(segment_.shmaddr);
    if (segment_.shmid >= 0 && !removed_)
      shmctl(segment_.shmid, IPC_RMID, nullptr);
  }
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  bool ready() const { return segment_.shmaddr != nullptr; }

  Result<void> attach(x11::Connection& connection) {
    XShmAttach(display_, &segment_);
    auto attached = connection.check("attaching shared memory");
    if (!attached)
      return attached;
    attached_ = true;
    // The server holds the segment now; marking it removed frees it even if we die.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    return {};
  }

  XImage* image() const { return image_.get(); }

private:
  ::Display* display_;
  XShmSegmentInfo segment_{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
  ImagePtr image_;
  bool attached_ = false;
  bool removed_ = false;
};

struct ChannelMask {
  unsigned long mask;
  int shift;
  unsigned long max;

  explicit ChannelMask(unsigned long m)
      : mask(m), shift(std::countr_zero(m)), max(m ? m >> std::countr_zero(m) : 1) {}
  std::uint8_t operator()(unsigned long pixel) const {
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  }
};

RgbaImage to_rgba(const XImage& image, const Visual& visual) {
  RgbaImage rgba;
  rgba.width = static_cast<std::uint32_t>(image.width);
  rgba.height = static_cast<std::uint32_t>(image.height);
  rgba.pixels.resize(std::size_t{rgba.width} * rgba.height * 4);
  std::uint8_t* out = rgba.pixels.data();

  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && visual.red_mask == 0xff0000 &&
      visual.green_mask == 0xff00 && visual.blue_mask == 0xff) {
    // The common case, BGRX in memory: swap red and blue, set alpha.
    for (int y = 0; y < image.height; ++y) {
      const char* row = image.data + static_cast<std::size_t>(y) * image.bytes_per_line;
      for (int x = 0; x < image.width; ++x, out += 4) {
        std::uint32_t p;
        std::memcpy(&p, row + x * 4, 4);
        const std::uint32_t q =
            0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        std::memcpy(out, &q, 4);
      }
    }
    return rgba;
  }

  const ChannelMask red(visual.red_mask), green(visual.green_mask), blue(visual.blue_mask);
  auto& source = const_cast<XImage&>(image); // XGetPixel takes a non-const image but only reads
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(&source, x, y);
      out[0] = red(pixel);
      out[1] = green(pixel);
      out[2] = blue(pixel);
      out[3] = 255;
    }
  return rgba;
}

} // namespace

Result<std::vector<Display>> list_displays() {
  auto opened = x11::Connection::open();
  if (!opened)
    return Err{opened.error()};
  auto& connection = opened.value();
  ::Display* display = connection.get();

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return Err{"the X server of display " + connection.name() +
               " does not list monitors (RandR 1.5)"};

  int count = 0;
  std::unique_ptr<XRRMonitorInfo, FreeMonitors> monitors(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
  if (auto listed = connection.check("listing the monitors"); !listed)
    return Err{listed.error()};

  const float scale = scale_factor(display);
  std::vector<Display> displays;
  displays.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& monitor = monitors.get()[i];
    displays.push_back(Display{
        .id = static_cast<std::uint32_t>(monitor.name),
        .x = monitor.x,
        .y = monitor.y,
        .width = static_cast<std::uint32_t>(monitor.width),
        .height = static_cast<std::uint32_t>(monitor.height),
        .scale_factor = scale,
        .is_primary = monitor.primary != 0,
    });
  }
  return displays;
}

Result<RgbaImage> capture_display(const Display& target) {
  auto opened = x11::Connection::open();
  if (!opened)
    return Err{opened.error()};
  auto& connection = opened.value();
  ::Display* display = connection.get();
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);

  const std::int64_t right = std::int64_t{target.x} + target.width;
  const std::int64_t bottom = std::int64_t{target.y} + target.height;
  if (target.width == 0 || target.height == 0 || target.x < 0 || target.y < 0 ||
      right > DisplayWidth(display, screen) || bottom > DisplayHeight(display, screen))
    return Err{"display " + std::to_string(target.id) + " does not lie within the screen"};
  if (visual->c_class != TrueColor && visual->c_class != DirectColor)
    return Err{"cannot capture a screen without true colour"};

  if (XShmQueryExtension(display)) {
    SharedImage shared(display, visual, depth, target.width, target.height);
    // Attaching fails on a connection from another machine; the plain request still works there.
    if (shared.ready() && shared.attach(connection)) {
      const bool got = XShmGetImage(display, root, shared.image(), target.x, target.y, AllPlanes);
      auto captured = connection.check("capturing the screen");
      if (!got || !captured)
        return Err{captured ? std::string("capturing the screen failed") : captured.error()};
      return to_rgba(*shared.image(), *visual);
    }
  }

  ImagePtr image(XGetImage(display, root, target.x, target.y, target.width, target.height,
                           AllPlanes, ZPixmap));
  auto captured = connection.check("capturing the screen");
  if (!image || !captured)
    return Err{captured ? std::string("capturing the screen failed") : captured.error()};
  return to_rgba(*image, *visual);
}

} // namespace platform
