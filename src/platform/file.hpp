#pragma once
// File descriptors and whole-file reads and writes, with the operating system's error texts.
// Plain blocking calls; any thread may call them.
#include "platform/result.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Owns one file descriptor and closes it.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// The operating system's text for an errno value: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Writes every byte, going on after short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Makes the folder's entries (a file just created or renamed) last through a crash.
Result<void> sync_folder(const std::filesystem::path& folder);

// Replaces the file whole: the bytes go to a new temporary file (mode 0600) in the same folder,
// which is synced and renamed over the old one, so an interrupted replacement leaves either the
// old or the new file. Temporaries that an earlier, killed replacement left behind are removed.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes. A file that holds more than `max_bytes` (known from its size, or found while
// reading a device or pipe that reports none) fails with `too_large`. Never waits for a writer:
// a pipe or terminal gives what it holds now.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                    std::string_view too_large = {});

} // namespace platform
