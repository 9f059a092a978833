#pragma once
// Pointer and keyboard simulation through the XTest extension. Every session holds an X
// connection of its own, so that every job sees the current keyboard layout.
#include "platform/input.hpp"

namespace platform::x11 {

InputFacility& input_facility();

} // namespace platform::x11
