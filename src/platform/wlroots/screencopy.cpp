// Capture on Wayland through the wlroots screen-copy protocol into shared memory, on a connection
// of its own. Captures take turns on the one kept connection.
#include "platform/wayland/globals.hpp"
#include "platform/wlroots/offers.hpp"
#include "wlr-screencopy-unstable-v1-client.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <wayland-client.h>

namespace platform::wlroots {
namespace {

using wayland::Connection;
using wayland::Globals;
using wayland::Output;

// A shared-memory buffer the compositor copies the screen into.
class ShmBuffer {
public:
  static Result<std::unique_ptr<ShmBuffer>> create(wl_shm* shm, std::uint32_t format,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t stride) {
    const std::size_t size = std::size_t{stride} * height;
    const int fd = memfd_create("corvane-screen", MFD_CLOEXEC);
    if (fd < 0)
      return Err{std::string("capturing the screen failed: ") + std::strerror(errno)};
    auto buffer = std::unique_ptr<ShmBuffer>(new ShmBuffer);
    buffer->fd_ = fd;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
      return Err{std::string("capturing the screen failed: ") + std::strerror(errno)};
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED)
      return Err{std::string("capturing the screen failed: ") + std::strerror(errno)};
    buffer->memory_ = static_cast<std::uint8_t*>(memory);
    buffer->size_ = size;
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    buffer->buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width),
                                                static_cast<std::int32_t>(height),
                                                static_cast<std::int32_t>(stride), format);
    wl_shm_pool_destroy(pool);
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->stride_ = stride;
    return buffer;
  }

  ~ShmBuffer() {
    if (buffer_)
      wl_buffer_destroy(buffer_);
    if (memory_)
      munmap(memory_, size_);
    if (fd_ >= 0)
      close(fd_);
  }
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  bool fits(std::uint32_t format, std::uint32_t width, std::uint32_t height,
            std::uint32_t stride) const {
    return format == format_ && width == width_ && height == height_ && stride == stride_;
  }
  wl_buffer* get() const { return buffer_; }
  const std::uint8_t* pixels() const { return memory_; }

private:
  ShmBuffer() = default;

  int fd_ = -1;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
  wl_buffer* buffer_ = nullptr;
  std::uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
};

// The shared-memory formats of 8 bits per channel, as they lie in memory on a little-endian
// machine: XRGB and ARGB are B, G, R, X; XBGR and ABGR are R, G, B, X.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
         static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}
constexpr std::uint32_t format_abgr = fourcc('A', 'B', '2', '4');
constexpr std::uint32_t format_xbgr = fourcc('X', 'B', '2', '4');

bool blue_first(std::uint32_t format) {
  return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
}
bool red_first(std::uint32_t format) {
  return format == format_abgr || format == format_xbgr;
}

// Where the pixels of the upright picture lie in the copied buffer, which holds the output in its
// own orientation, rows upside down when the compositor says so: the picture's pixel (x, y) lies
// at byte start + x * column_step + y * row_step.
struct BufferWalk {
  std::ptrdiff_t start;
  std::ptrdiff_t column_step;
  std::ptrdiff_t row_step;
};

BufferWalk upright_walk(std::int32_t transform, bool upside_down, std::uint32_t width,
                        std::uint32_t height, std::uint32_t stride) {
  const std::ptrdiff_t w = width, h = height;
  // The buffer's column and row that show the picture's (x, y). The transform turns the desktop
  // counter-clockwise onto the output, the flipped ones after a flip around the vertical axis.
  auto source = [&](std::ptrdiff_t x,
                    std::ptrdiff_t y) -> std::pair<std::ptrdiff_t, std::ptrdiff_t> {
    switch (transform) {
    case WL_OUTPUT_TRANSFORM_90:
      return {y, h - 1 - x};
    case WL_OUTPUT_TRANSFORM_180:
      return {w - 1 - x, h - 1 - y};
    case WL_OUTPUT_TRANSFORM_270:
      return {w - 1 - y, x};
    case WL_OUTPUT_TRANSFORM_FLIPPED:
      return {w - 1 - x, y};
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
      return {y, x};
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
      return {x, h - 1 - y};
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
      return {w - 1 - y, h - 1 - x};
    default:
      return {x, y};
    }
  };
  auto offset = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    const auto [column, row] = source(x, y);
    return (upside_down ? h - 1 - row : row) * static_cast<std::ptrdiff_t>(stride) + column * 4;
  };
  const std::ptrdiff_t start = offset(0, 0);
  return {start, offset(1, 0) - start, offset(0, 1) - start};
}

// Screen pixels are opaque whatever the format's fourth byte holds.
void to_rgba(const std::uint8_t* source, std::uint32_t format, std::uint32_t width,
             std::uint32_t height, const BufferWalk& walk, RgbaImage& rgba) {
  rgba.width = width;
  rgba.height = height;
  rgba.pixels.resize(std::size_t{width} * height * 4);
  const std::size_t row_bytes = std::size_t{width} * 4;
  const bool swap = blue_first(format);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* __restrict from = source + walk.start + y * walk.row_step;
    std::uint8_t* __restrict target = rgba.pixels.data() + std::size_t{y} * row_bytes;
    for (std::size_t x = 0; x < row_bytes; x += 4, from += walk.column_step) {
      std::uint32_t pixel;
      std::memcpy(&pixel, from, 4);
      // B, G, R, X read as a little-endian word is 0xXXRRGGBB: reversed and shifted it is
      // 0x00BBGGRR, which lies in memory as R, G, B.
      pixel = swap ? (__builtin_bswap32(pixel) >> 8) | 0xff000000u : pixel | 0xff000000u;
      std::memcpy(target + x, &pixel, 4);
    }
  }
}

struct FrameState {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool offered_shm = false;
  bool described = false; // every buffer kind has been offered
  bool upside_down = false;
  bool ready = false;
  bool failed = false;
  bool finished() const { return ready || failed; }
};

void on_buffer(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format,
               std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  auto& state = *static_cast<FrameState*>(data);
  // Several shared-memory formats may be offered; the first that we read wins.
  if (!state.offered_shm || (!blue_first(state.format) && !red_first(state.format))) {
    state.format = format;
    state.width = width;
    state.height = height;
    state.stride = stride;
    state.offered_shm = true;
  }
  // Before version 3 this is the only offer.
  if (zwlr_screencopy_frame_v1_get_version(frame) < 3)
    state.described = true;
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<FrameState*>(data)->upside_down = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<FrameState*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<FrameState*>(data)->failed = true;
}
void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<FrameState*>(data)->described = true;
}

const zwlr_screencopy_frame_v1_listener frame_listener{
    .buffer = on_buffer,
    .flags = on_flags,
    .ready = on_ready,
    .failed = on_failed,
    .damage = on_damage,
    .linux_dmabuf = on_dmabuf,
    .buffer_done = on_buffer_done,
};

struct DestroyFrame {
  void operator()(zwlr_screencopy_frame_v1* frame) const {
    zwlr_screencopy_frame_v1_destroy(frame);
  }
};

// The kept connection and the buffer of the last capture on it.
class Screencopy {
public:
  // Never destroyed, like the other kept connections: the process's end closes the connection.
  static Screencopy& instance() {
    static auto* screencopy = new Screencopy;
    return *screencopy;
  }

  // Renews the connection for the use.
  Result<std::unique_ptr<ScreenCapture>> offer();

  // On the connection as it was last renewed; a new one where the last broke.
  Result<void> capture_into(const Display& display, RgbaImage& image) {
    std::lock_guard turn(mutex_);
    Connection* connection = connection_ ? connection_.get() : TRY(renew_connection());
    Globals& globals = connection->globals;
    auto* manager = static_cast<zwlr_screencopy_manager_v1*>(
        globals.bind(zwlr_screencopy_manager_v1_interface, 3));
    auto* shm = static_cast<wl_shm*>(globals.bind(wl_shm_interface, 1));
    if (!manager)
      return Err{no_screen_capture};
    if (!shm)
      return Err{"capturing the screen failed: the compositor offers no shared memory"};
    const Output* output = nullptr;
    for (const Output& candidate : globals.outputs())
      if (candidate.global_name == display.id)
        output = &candidate;
    if (!output)
      return Err{"display " + std::to_string(display.id) + " is no longer connected"};

    auto captured = capture(*connection, manager, shm, *output, image);
    if (!captured && connection->display.broken())
      drop();
    return captured;
  }

private:
  Result<Connection*> renew_connection() {
    return wayland::renew(connection_, [this] { buffer_.reset(); });
  }

  void drop() {
    buffer_.reset();
    connection_.reset();
  }

  Result<void> capture(Connection& connection, zwlr_screencopy_manager_v1* manager, wl_shm* shm,
                       const Output& output, RgbaImage& image) {
    FrameState state;
    std::unique_ptr<zwlr_screencopy_frame_v1, DestroyFrame> frame(
        zwlr_screencopy_manager_v1_capture_output(manager, 0, output.proxy));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &frame_listener, &state);
    const char* what = "capturing the screen";
    if (auto described = connection.display.dispatch_until(
            [&state] { return state.described || state.failed; }, what);
        !described)
      return described;
    if (state.failed)
      return Err{"capturing the screen failed: the compositor refused"};
    if (!state.offered_shm)
      return Err{"capturing the screen failed: the compositor offers no shared-memory copy"};
    if (!blue_first(state.format) && !red_first(state.format))
      return Err{"capturing the screen failed: the compositor offers pixel format " +
                 std::to_string(state.format) + ", which is not read here"};

    if (!buffer_ || !buffer_->fits(state.format, state.width, state.height, state.stride)) {
      buffer_.reset();
      buffer_ = TRY(ShmBuffer::create(shm, state.format, state.width, state.height, state.stride));
    }
    zwlr_screencopy_frame_v1_copy(frame.get(), buffer_->get());
    if (auto copied =
            connection.display.dispatch_until([&state] { return state.finished(); }, what);
        !copied)
      return copied;
    if (state.failed)
      return Err{"capturing the screen failed: the compositor could not copy the output"};
    const BufferWalk walk =
        upright_walk(output.transform, state.upside_down, state.width, state.height, state.stride);
    const bool turned = output.quarter_turned();
    to_rgba(buffer_->pixels(), state.format, turned ? state.height : state.width,
            turned ? state.width : state.height, walk, image);
    return {};
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ShmBuffer> buffer_; // on connection_, of the last captured size
};

class ScreencopyUse final : public ScreenCapture {
public:
  Result<void> capture_into(const std::vector<Display>&, const Display& display,
                            RgbaImage& image) override {
    return Screencopy::instance().capture_into(display, image);
  }
};

Result<std::unique_ptr<ScreenCapture>> Screencopy::offer() {
  std::lock_guard turn(mutex_);
  Connection* connection = TRY(renew_connection());
  if (!connection->globals.bind(zwlr_screencopy_manager_v1_interface, 3))
    return std::unique_ptr<ScreenCapture>();
  return std::unique_ptr<ScreenCapture>(new ScreencopyUse);
}

} // namespace

Result<std::unique_ptr<ScreenCapture>> offer_screencopy() {
  return Screencopy::instance().offer();
}

} // namespace platform::wlroots
