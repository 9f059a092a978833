#pragma once
// The displays of the desktop, as every windowing system's backend describes them.
#include "platform/result.hpp"

#include <cstdint>
#include <vector>

namespace platform {

struct Display {
  std::uint32_t id;
  std::int32_t x; // top-left corner on the desktop
  std::int32_t y;
  std::uint32_t width; // in pixels
  std::uint32_t height;
  float scale_factor;
  bool is_primary;
};

// Lists the displays, in an order of the backend's own. One call's use of a backend (see
// session/offer.hpp).
class ScreenList {
public:
  virtual ~ScreenList() = default;
  virtual Result<std::vector<Display>> list_displays() = 0;
};

} // namespace platform
