#pragma once
// Start at sign-in: the current user's XDG autostart entry for this program. Any thread.
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

class Autostart {
public:
  // `name` names the entry file and the entry itself; `program` is what the entry starts, with
  // `args` after it.
  Autostart(std::string name, std::filesystem::path program, std::vector<std::string> args);

  // For the current program (/proc/self/exe), named after the program file.
  static Autostart for_current_program(std::vector<std::string> args);

  Result<void> enable() const;
  // Removing an entry that does not exist succeeds.
  Result<void> disable() const;
  bool is_enabled() const;

  // $XDG_CONFIG_HOME/autostart/<name>.desktop, or ~/.config/autostart/<name>.desktop.
  std::filesystem::path entry_path() const;

private:
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

} // namespace platform
