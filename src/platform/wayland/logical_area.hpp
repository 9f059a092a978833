#pragma once
// Areas of the desktop in logical coordinates, in which Wayland compositors place their outputs
// side by side, each covering its size in pixels over its scale. Plain arithmetic; any thread may
// call.
#include <cstdint>
#include <vector>

namespace platform::wayland {

struct LogicalArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The smallest area holding every one of `areas`; an empty one (no width, no height) when there
// are none.
LogicalArea bounding_area(const std::vector<LogicalArea>& areas);

} // namespace platform::wayland
