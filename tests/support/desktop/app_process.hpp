#pragma once
// The corvane program as a child process with its own profile folder; stderr goes to a file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace test_support {

class AppProcess {
public:
  // Starts build/src/corvane with HOME set to `home`.
  explicit AppProcess(const std::filesystem::path& home);
  ~AppProcess(); // ends the process if it still runs

  bool running();
  // The exit status once the process has ended normally; nullopt on timeout or a signal.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string stderr_text() const;
  std::chrono::steady_clock::time_point started() const { return started_; }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool exit_normal_ = false;
  std::filesystem::path stderr_path_;
  std::chrono::steady_clock::time_point started_;
};

} // namespace test_support
