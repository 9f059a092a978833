#pragma once
// Reading PNG files into 8-bit RGBA pixels (libpng). Any thread may call it.
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::image {

struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels; // row by row from the top, 4 bytes per pixel
};

// The file's picture as straight (not premultiplied) RGBA, whatever its colour type and depth.
Result<RgbaPicture> read_png_rgba(const std::filesystem::path& path);

} // namespace platform::image
