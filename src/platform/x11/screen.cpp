#include "platform/x11/connection.hpp"
#include "platform/x11/offers.hpp"

#include <X11/Xatom.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <type_traits>

namespace platform::x11 {
namespace {

// Xft.dpi is what toolkits read for their scale; 96 dpi is scale 1. The resource string is read
// from the root window each time: the copy Xlib took when the connection opened goes stale.
float scale_factor(::Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long length = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 0x7fffffff,
                         False, XA_STRING, &type, &format, &length, &after, &data) != Success ||
      !data)
    return 1.0f;
  const std::string resources(reinterpret_cast<const char*>(data), format == 8 ? length : 0);
  XFree(data);

  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources.c_str());
  float scale = 1.0f;
  char* value_type = nullptr;
  XrmValue value{};
  if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &value_type, &value) && value.addr) {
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
  SharedImage(Connection& connection, Visual* visual, int depth, unsigned width, unsigned height)
      : connection_(connection) {
    image_.reset(XShmCreateImage(connection.get(), visual, depth, ZPixmap, nullptr, &segment_,
                                 width, height));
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
    if (attached_ && !connection_.broken()) {
      XShmDetach(connection_.get(), &segment_);
      XSync(connection_.get(), False);
    }
    if (segment_.shmaddr)
      shmdt(segment_.shmaddr);
    if (segment_.shmid >= 0 && !removed_)
      shmctl(segment_.shmid, IPC_RMID, nullptr);
  }
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  bool ready() const { return segment_.shmaddr != nullptr; }

  Result<void> attach() {
    XShmAttach(connection_.get(), &segment_);
    TRY(connection_.check("attaching shared memory"));
    attached_ = true;
    // The server holds the segment now; marking it removed frees it even if we die.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    return {};
  }

  XImage* image() const { return image_.get(); }
  bool fits(std::uint32_t width, std::uint32_t height) const {
    return static_cast<std::uint32_t>(image_->width) == width &&
           static_cast<std::uint32_t>(image_->height) == height;
  }

private:
  Connection& connection_;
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

// Converts into `rgba`, whose storage is kept when it already has the size: writing to memory
// fresh from the kernel costs more than the conversion itself.
void to_rgba(const XImage& image, const Visual& visual, RgbaImage& rgba) {
  rgba.width = static_cast<std::uint32_t>(image.width);
  rgba.height = static_cast<std::uint32_t>(image.height);
  rgba.pixels.resize(std::size_t{rgba.width} * rgba.height * 4);
  std::uint8_t* out = rgba.pixels.data();

  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
      std::endian::native == std::endian::little && visual.red_mask == 0xff0000 &&
      visual.green_mask == 0xff00 && visual.blue_mask == 0xff) {
    // The common case, BGRX in memory: reversing the bytes of a pixel gives XRGB, which shifted
    // down one byte is RGB, and alpha goes on top.
    const std::size_t row_bytes = std::size_t{rgba.width} * 4;
    for (int y = 0; y < image.height; ++y) {
      const auto* __restrict row = reinterpret_cast<const std::uint8_t*>(
          image.data + static_cast<std::size_t>(y) * image.bytes_per_line);
      std::uint8_t* __restrict target = out + static_cast<std::size_t>(y) * row_bytes;
      for (std::size_t x = 0; x < row_bytes; x += 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, row + x, 4);
        pixel = (__builtin_bswap32(pixel) >> 8) | 0xff000000u;
        std::memcpy(target + x, &pixel, 4);
      }
    }
    return;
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
}

// The X connection and the shared-memory image that the screen calls keep from one call to the
// next: opening a connection, and a new segment the server has to fault in, cost many times what
// the capture itself does. Any thread may call; one call runs at a time.
class ScreenSession {
public:
  // Never destroyed: the process's end closes the connection and the server then drops the
  // segment, while a teardown among the other static objects could run after Xlib's own.
  static ScreenSession& instance() {
    static auto* session = new ScreenSession;
    return *session;
  }

  Result<std::vector<Display>> list_displays() {
    return with_connection([this] { return list_monitors(); });
  }

  Result<void> capture_into(const Display& target, RgbaImage& image) {
    return with_connection([&] { return capture_area(target, image); });
  }

private:
  // Runs `operation` on the kept connection. A new one is opened when there is none, when the
  // old one broke or when $DISPLAY now names another display. A kept connection may only be
  // found broken while it is used, when its server went away since the last call; the operation
  // then runs once more on a new connection, so a restarted server is simply reached again.
  template <class Operation>
  auto with_connection(Operation operation) -> std::invoke_result_t<Operation&> {
    std::lock_guard lock(mutex_);
    const std::string name = XDisplayName(nullptr);
    if (connection_ && (connection_->broken() || name != name_))
      close();
    for (bool kept = connection_.has_value();; kept = false) {
      if (!connection_) {
        connection_.emplace(TRY(Connection::open()));
        name_ = name;
      }
      discard_events();
      auto result = operation();
      if (result || !kept || !connection_->broken())
        return result;
      close();
    }
  }

  void close() {
    shared_.reset();
    connection_.reset();
    shared_memory_refused_ = false;
  }

  // Nothing here reads events, but the server sends some to every client (keyboard mapping
  // changes while text is typed, say); dropping them keeps the queue from growing for good.
  void discard_events() {
    ::Display* display = connection_->get();
    while (XQLength(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }

  Result<std::vector<Display>> list_monitors() {
    ::Display* display = connection_->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      TRY(connection_->check("listing the monitors"));
      return Err{"the X server of display " + connection_->name() +
                 " does not list monitors (RandR 1.5)"};
    }

    int count = 0;
    std::unique_ptr<XRRMonitorInfo, FreeMonitors> monitors(
        XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
    TRY(connection_->check("listing the monitors"));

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

  Result<void> capture_area(const Display& target, RgbaImage& rgba) {
    Connection& connection = *connection_;
    ::Display* display = connection.get();
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);

    // The screen's size as it is now; Xlib's note of it dates from the connection's opening.
    Window root_of_root = 0;
    int root_x = 0, root_y = 0;
    unsigned screen_width = 0, screen_height = 0, border = 0, root_depth = 0;
    const bool measured = XGetGeometry(display, root, &root_of_root, &root_x, &root_y,
                                       &screen_width, &screen_height, &border, &root_depth);
    TRY(connection.check("reading the screen size"));
    if (!measured)
      return Err{"reading the screen size failed"};

    const std::int64_t right = std::int64_t{target.x} + target.width;
    const std::int64_t bottom = std::int64_t{target.y} + target.height;
    if (target.width == 0 || target.height == 0 || target.x < 0 || target.y < 0 ||
        right > screen_width || bottom > screen_height)
      return Err{"display " + std::to_string(target.id) + " does not lie within the screen"};
    if (visual->c_class != TrueColor && visual->c_class != DirectColor)
      return Err{"cannot capture a screen without true colour"};

    if (!shared_memory_refused_ && (!shared_ || !shared_->fits(target.width, target.height)) &&
        XShmQueryExtension(display)) {
      shared_.reset();
      auto image =
          std::make_unique<SharedImage>(connection, visual, depth, target.width, target.height);
      if (image->ready()) {
        // Attaching fails on a connection from another machine; the plain request still works
        // there.
        if (image->attach())
          shared_ = std::move(image);
        else
          shared_memory_refused_ = true;
      }
    }

    if (shared_) {
      const bool got = XShmGetImage(display, root, shared_->image(), target.x, target.y, AllPlanes);
      auto captured = connection.check("capturing the screen");
      if (!got || !captured)
        return Err{captured ? std::string("capturing the screen failed") : captured.error()};
      to_rgba(*shared_->image(), *visual, rgba);
      return {};
    }

    ImagePtr image(XGetImage(display, root, target.x, target.y, target.width, target.height,
                             AllPlanes, ZPixmap));
    auto captured = connection.check("capturing the screen");
    if (!image || !captured)
      return Err{captured ? std::string("capturing the screen failed") : captured.error()};
    to_rgba(*image, *visual, rgba);
    return {};
  }

  std::mutex mutex_;
  std::string name_; // $DISPLAY when the connection was opened
  std::optional<Connection> connection_;
  std::unique_ptr<SharedImage> shared_; // on connection_, of the last captured size
  bool shared_memory_refused_ = false;  // by the server of connection_
};

// A call's use of the kept session, whose requests each take their turn on it.
class SessionList final : public ScreenList {
public:
  Result<std::vector<Display>> list_displays() override {
    return ScreenSession::instance().list_displays();
  }
};

class SessionCapture final : public ScreenCapture {
public:
  Result<void> capture_into(const std::vector<Display>&, const Display& display,
                            RgbaImage& image) override {
    return ScreenSession::instance().capture_into(display, image);
  }
};

} // namespace

Result<std::unique_ptr<ScreenList>> offer_screens() {
  return std::unique_ptr<ScreenList>(new SessionList);
}

Result<std::unique_ptr<ScreenCapture>> offer_capture() {
  return std::unique_ptr<ScreenCapture>(new SessionCapture);
}

} // namespace platform::x11
