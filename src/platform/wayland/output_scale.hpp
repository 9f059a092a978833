#pragma once
// The scale factor of an output from its size in pixels and the logical size it covers on the
// desktop. Plain arithmetic; any thread may call.
#include <cstdint>

namespace platform::wayland {

// The output is `pixel_width` x `pixel_height` as it stands on the desktop and covers
// `logical_width` x `logical_height`. Compositors give the logical size in whole units, rounded
// down or to the nearest, so the plain ratio is a little off for most fractional scales (1280
// pixels at 1.5 cover 853 units: 1.5006). The answer is the decimal with the fewest digits that
// gives both logical sides so; the plain ratio of the widths when none does.
double output_scale(std::int32_t pixel_width, std::int32_t pixel_height, std::int32_t logical_width,
                    std::int32_t logical_height);

} // namespace platform::wayland
