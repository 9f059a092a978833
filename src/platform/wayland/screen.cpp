// Outputs and their capture on Wayland: wl_output with xdg-output for the layout, the wlroots
// screen-copy protocol into shared memory for the pixels. Any thread may call; calls take turns on
// one kept connection.
#include "platform/wayland/backends.hpp"
#include "platform/wayland/globals.hpp"
#include "wlr-screencopy-unstable-v1-client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace platform::wayland {
namespace {

// A shared-memory buffer the compositor copies the screen into.
class ShmBuffer {
public:
  // The buffer is a memfd of stride times height bytes, mapped shared, so what the compositor
  // writes through the descriptor can be read through memory_. Example: stride 7680 and 1080 rows
  // give 8294400 bytes. The pool can be destroyed right after the buffer is made, because the
  // wl_buffer keeps the memory. When a step fails, the partly filled object closes and unmaps what
  // it already holds.
  static Result<std::unique_ptr<ShmBuffer>> create(wl_shm* shm, std::uint32_t format,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t stride) {
    const std::size_t size = std::size_t{stride} * height;
    // MFD_CLOEXEC keeps the descriptor out of programs this process executes.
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

  // Members still at their defaults after a failed create are skipped.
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

  // A new mode, stride or format makes capture() replace the buffer.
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
  // The first character goes in the lowest byte.
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
         static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}
constexpr std::uint32_t format_abgr = fourcc('A', 'B', '2', '4');
constexpr std::uint32_t format_xbgr = fourcc('X', 'B', '2', '4');

bool blue_first(std::uint32_t format) {
  return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
}
// Only these formats and the blue-first ones pass capture()'s format check.
bool red_first(std::uint32_t format) {
  return format == format_abgr || format == format_xbgr;
}

// Screen pixels are opaque whatever the format's fourth byte holds.
void to_rgba(const std::uint8_t* source, std::uint32_t format, std::uint32_t width,
             std::uint32_t height, std::uint32_t stride, bool upside_down, RgbaImage& rgba) {
  // Source rows lie stride apart, and the target rows are packed at width times 4. A y-inverted
  // frame is read from its last row up. Example with swap: bytes 10,20,30,x form 0xXX1E140A;
  // reversed and shifted this gives 0x000A141E, which with alpha is stored as 30,20,10,255.
  rgba.width = width;
  rgba.height = height;
  rgba.pixels.resize(std::size_t{width} * height * 4);
  const std::size_t row_bytes = std::size_t{width} * 4;
  const bool swap = blue_first(format);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* __restrict row =
        source + std::size_t{upside_down ? height - 1 - y : y} * stride;
    std::uint8_t* __restrict target = rgba.pixels.data() + std::size_t{y} * row_bytes;
    for (std::size_t x = 0; x < row_bytes; x += 4) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + x, 4);
      // B, G, R, X read as a little-endian word is 0xXXRRGGBB: reversed and shifted it is
      // 0x00BBGGRR, which lies in memory as R, G, B.
      pixel = swap ? (__builtin_bswap32(pixel) >> 8) | 0xff000000u : pixel | 0xff000000u;
      std::memcpy(target + x, &pixel, 4);
    }
  }
}

// The frame listener fills this during dispatching. capture() first waits for described or failed,
// then for finished().
struct FrameState {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool offered_shm = false;
  bool described = false; // every buffer kind has been offered
  bool upside_down = false;
  bool ready = false;
  bool failed = false;
  bool finished() const { return ready || failed; }
};

// A kept offer whose format cannot be read is replaced by each later offer, so an unreadable
// format remains only when no readable one comes.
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
// With y-invert, the copy's rows run bottom first.
void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<FrameState*>(data)->upside_down = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<FrameState*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<FrameState*>(data)->failed = true;
}
// Damage and dmabuf offers are ignored, because only whole shared-memory copies are requested.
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

// The frame is destroyed on every return path of capture(), error paths included.
struct DestroyFrame {
  void operator()(zwlr_screencopy_frame_v1* frame) const {
    zwlr_screencopy_frame_v1_destroy(frame);
  }
};

// Both the display list and the capture run on connection_, and mutex_ makes calls from any thread
// take turns. Each entry point renews the connection first, so a display named anew or a lost
// compositor brings a fresh connection.
class OutputSession final : public ScreenList, public ScreenCapture {
public:
  // Never destroyed, like the X11 session: the process's end closes the connection.
  static OutputSession& instance() {
    // The session is never deleted, so it stays usable while static objects are destroyed at exit.
    static auto* session = new OutputSession;
    return *session;
  }

  Result<ScreenList*> offer_list() {
    std::lock_guard lock(mutex_);
    TRY(renew_connection());
    return static_cast<ScreenList*>(this);
  }

  // A compositor without the screen-copy manager gets a null capture, not an error.
  Result<ScreenCapture*> offer_capture() {
    std::lock_guard lock(mutex_);
    Connection* connection = TRY(renew_connection());
    if (!connection->globals.bind(zwlr_screencopy_manager_v1_interface, 3))
      return static_cast<ScreenCapture*>(nullptr);
    return static_cast<ScreenCapture*>(this);
  }

  Result<std::vector<platform::Display>> list_displays() override {
    std::lock_guard lock(mutex_);
    Connection* connection = TRY(renew_connection());
    std::vector<platform::Display> displays;
    for (const Output& output : connection->globals.outputs()) {
      if (output.pixel_width <= 0 || output.pixel_height <= 0)
        continue; // not described yet, or switched off
      displays.push_back(platform::Display{
          .id = output.global_name,
          .x = output.x,
          .y = output.y,
          .width = static_cast<std::uint32_t>(output.pixel_width),
          .height = static_cast<std::uint32_t>(output.pixel_height),
          // wl_output's integer scale rounds a fractional one up: the mode's size over the
          // logical size from xdg-output is the true factor.
          .scale_factor = output.logical_width > 0
                              ? static_cast<float>(output.pixel_width) / output.logical_width
                              : static_cast<float>(output.scale),
          .is_primary = false,
      });
    }
    // Wayland has no primary output: the one at the layout's origin serves, else the first.
    if (!displays.empty()) {
      // The output at 0,0 is made primary; when none sits there, the first announced output is.
      auto origin = std::find_if(displays.begin(), displays.end(),
                                 [](const platform::Display& d) { return d.x == 0 && d.y == 0; });
      (origin != displays.end() ? *origin : displays.front()).is_primary = true;
    }
    return displays;
  }

  // The id is the registry name handed out by list_displays, so an id of a removed output fails
  // instead of capturing another output. The connection and buffer are dropped only when the
  // capture failed and the connection broke, so the next call reconnects.
  Result<void> capture_into(const platform::Display& display, RgbaImage& image) override {
    std::lock_guard lock(mutex_);
    Connection* connection = TRY(renew_connection());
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
  // The buffer is freed before renew discards the connection it lives on.
  Result<Connection*> renew_connection() {
    return renew(connection_, [this] { buffer_.reset(); });
  }

  // buffer_ goes first, because its wl_buffer belongs to connection_.
  void drop() {
    buffer_.reset();
    connection_.reset();
  }

  // state outlives frame, which is declared after it and destroyed first, so no listener call
  // reaches a dead state. Between the two waits the offered format is checked and buffer_ is
  // reused or replaced.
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

    // The old buffer is reset before its replacement is created, so the two are never mapped at
    // once.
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
    // The pixels are read only after ready, because the compositor writes the shared memory until
    // then.
    to_rgba(buffer_->pixels(), state.format, state.width, state.height, state.stride,
            state.upside_down, image);
    return {};
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ShmBuffer> buffer_; // on connection_, of the last captured size
};

} // namespace

// Both entry points share the one session and its connection.
Result<ScreenList*> offer_outputs() {
  return OutputSession::instance().offer_list();
}

Result<ScreenCapture*> offer_screencopy() {
  return OutputSession::instance().offer_capture();
}

} // namespace platform::wayland
