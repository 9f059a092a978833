#pragma once
// How a backend offers one call's use of a desktop facility (a ScreenList, ScreenCapture or
// InputSession): the use when the session's desktop supports the facility, null when it does not
// (the next backend of the session is asked), or an error when the asking itself failed. The
// offer prepares what the use needs (a kept connection, renewed once for the call); the requests
// of all uses of a backend take turns.
#include "platform/result.hpp"

#include <memory>

namespace platform {

template <class Use> using Offer = Result<std::unique_ptr<Use>> (*)();

} // namespace platform
