#include "platform/wayland/output_scale.hpp"

#include <algorithm>
#include <cmath>

namespace platform::wayland {

double output_scale(std::int32_t pixel_width, std::int32_t pixel_height, std::int32_t logical_width,
                    std::int32_t logical_height) {
  // A scale s gives the logical side L of P pixels when L <= P/s < L+1 (rounded down) or
  // L-1/2 <= P/s < L+1/2 (to the nearest): s lies in (P/(L+1), P/(L-1/2)].
  auto above = [](double pixels, double logical) {
    return pixels / (logical + 1);
  };
  auto at_most = [](double pixels, double logical) {
    return pixels / (logical - 0.5);
  };
  const double low =
      std::max(above(pixel_width, logical_width), above(pixel_height, logical_height));
  const double high =
      std::min(at_most(pixel_width, logical_width), at_most(pixel_height, logical_height));
  for (double unit = 1; unit <= 1e6; unit *= 10) {
    const double fewest_digits = (std::floor(low * unit) + 1) / unit;
    if (fewest_digits <= high)
      return fewest_digits;
  }
  return static_cast<double>(pixel_width) / logical_width;
}

} // namespace platform::wayland
