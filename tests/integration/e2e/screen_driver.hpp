#pragma once
// What a user sees and does on the test display beyond clicks: pictures of a screen area, the
// mouse wheel, keys and the clipboard. Xlib stays out of this header because its macros clash
// with GoogleTest's. One object per thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace e2e_test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
// Pictures hand their pixels to libpng as packed RGB.
static_assert(sizeof(Rgb) == 3);

constexpr Rgb rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex)};
}

// Whether every channel of `a` lies within `tolerance` of `b`'s.
bool near(Rgb a, Rgb b, int tolerance);

// A screen rectangle in root-window coordinates.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// A connected set of pixels, by its bounding box in picture coordinates (inclusive edges).
struct Region {
  int left = 0, top = 0, right = 0, bottom = 0;
  int pixels = 0;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

class Picture {
public:
  Picture() = default;
  Picture(int width, int height, std::vector<Rgb> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }
  bool operator==(const Picture&) const = default;

  // The 4-connected regions of pixels that `match` accepts, largest first.
  std::vector<Region> regions(const std::function<bool(Rgb)>& match) const;
  void save_png(const std::filesystem::path& path) const;

private:
  int width_ = 0, height_ = 0;
  std::vector<Rgb> pixels_;
};

enum class Wheel { Up, Down };

class ScreenDriver {
public:
  ScreenDriver();
  ~ScreenDriver();
  ScreenDriver(const ScreenDriver&) = delete;
  ScreenDriver& operator=(const ScreenDriver&) = delete;

  // The screen content of `area`, windows on top included, as a user sees it.
  Picture capture(const Area& area);
  // The picture once two captures in a row agree (animations and transitions over); nullopt
  // when the area keeps changing until the deadline.
  std::optional<Picture> settled(const Area& area,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void move_pointer(int x, int y);
  void scroll(int x, int y, Wheel direction, int notches);
  // Presses and releases the key of an X keysym name such as "Return".
  void press_key(const std::string& keysym_name);
  // The CLIPBOARD selection as UTF-8 text; nullopt when no one owns it or it cannot be converted.
  std::optional<std::string>
  clipboard_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
  _XDisplay* display_;
};

} // namespace e2e_test
