#pragma once
// How a backend offers one desktop facility (ScreenList, ScreenCapture or InputFacility): it
// answers the facility when the session's desktop supports it, nullptr when it does not (the next
// backend of the session is asked), or an error when the asking itself failed.
#include "platform/result.hpp"

namespace platform {

template <class Facility> using Offer = Result<Facility*> (*)();

} // namespace platform
