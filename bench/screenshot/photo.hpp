#pragma once
// A landscape photo drawn from noise, for benchmarks that need one: sky with clouds, a mountain
// range and a meadow, with a camera sensor's grain. The same pixels on every run.
#include "platform/capture.hpp"

#include <cstdint>

namespace bench {

platform::RgbaImage draw_photo(std::uint32_t width, std::uint32_t height);

} // namespace bench
