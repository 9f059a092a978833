#pragma once
// PNG encoding in memory. Any thread may call it.
#include "platform/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace platform::image {

// Encodes 8-bit RGBA pixels (row by row from the top, 4 bytes per pixel) as a PNG file. Tuned for
// speed over size: screenshots are encoded while the caller waits.
Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height);

} // namespace platform::image
