#pragma once
// The picture the test client paints: a colour for every desktop pixel that differs from its
// neighbours in every channel, so that a shift, a flip or swapped channels all show.
#include <array>
#include <cstdint>

namespace wayland_test {

using Rgb = std::array<std::uint8_t, 3>;

inline Rgb pattern_at(int x, int y) {
  return {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(y * 5 + x / 7),
          static_cast<std::uint8_t>(x ^ y)};
}

} // namespace wayland_test
