#pragma once
// Reading PNG files into 8-bit RGBA pixels (libpng). Any thread may call it.
#include "platform/capture.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::image {

// The file's picture as straight (not premultiplied) RGBA, whatever its colour type and depth.
Result<RgbaImage> read_png_rgba(const std::filesystem::path& path);

} // namespace platform::image
