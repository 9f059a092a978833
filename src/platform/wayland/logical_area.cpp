/*
 * Computes the bounding rectangle of logical areas in 64-bit arithmetic, so sums such as x + width
 * cannot overflow before the result is narrowed to 32 bits.
 */
#include "platform/wayland/logical_area.hpp"

#include <algorithm>

namespace platform::wayland {

LogicalArea bounding_area(const std::vector<LogicalArea>& areas) {
  if (areas.empty())
    return LogicalArea{};
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const LogicalArea& area : areas) {
    left = std::min<std::int64_t>(left, area.x);
    top = std::min<std::int64_t>(top, area.y);
    // Example: (0,0,1920,1080) and (1920,-200,1280,1024) give left 0, top -200, right 3200 and
    // bottom 1080, that is 3200x1280 at 0,-200.
    right = std::max(right, std::int64_t{area.x} + area.width);
    bottom = std::max(bottom, std::int64_t{area.y} + area.height);
  }
  return LogicalArea{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::int32_t>(right - left),
                     static_cast<std::int32_t>(bottom - top)};
}

} // namespace platform::wayland
