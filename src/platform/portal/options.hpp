#pragma once
#include <chrono>
#include <filesystem>

namespace platform::portal {

// How long a call waits for the desktop to answer a consent dialog before it gives up.
inline constexpr std::chrono::milliseconds default_consent_timeout{60'000};

} // namespace platform::portal
