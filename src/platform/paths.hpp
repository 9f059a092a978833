#pragma once
#include <filesystem>
#include <optional>

namespace platform {

// The user's profile folder: $HOME when set and not empty, else the home folder of the user's
// entry in the password database; nullopt when neither gives one.
std::optional<std::filesystem::path> profile_folder();

} // namespace platform
