/*
 * Wraps POSIX file calls, turning failures into the system's error text. replace_file clears
 * temporaries a killed earlier run left, writes a new temporary beside the target through
 * write_all, syncs it, renames it over the target and syncs the folder with sync_folder.
 * read_whole_file reads in 64 KiB chunks up to a byte limit. UniqueFd owns each descriptor, so
 * every early return closes it.
 */
#include "platform/file.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held does not close it.
  if (fd_ >= 0 && fd_ != fd)
    ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted write wrote nothing and is retried.
      if (errno == EINTR)
        continue;
      return Err{os_error_text(errno)};
    }
    // A short write leaves the rest for the next pass: 10 bytes with 6 written leaves 4.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  // An empty folder, as parent_path gives for a bare file name, means the current directory.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    return Err{os_error_text(errno)};
  return {};
}

namespace {

// A replacement that was killed between creating its temporary file and renaming it leaves the
// file behind: ".{name}." and mkostemp's six characters.
void remove_left_over_temporaries(const std::filesystem::path& folder, std::string_view prefix) {
  std::error_code error;
  // Stops at the first listing error, and removal errors are ignored, so this cleanup never fails
  // the replacement.
  for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // For "notes.txt" the prefix is ".notes.txt.", and ".notes.txt.a1B2c3" matches; the length
    // test leaves names with more or fewer characters after the prefix alone.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

} // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto folder = path.parent_path();
  const std::string prefix = "." + path.filename().string() + ".";
  // Runs before mkostemp, so the new temporary cannot be removed with the old ones.
  remove_left_over_temporaries(folder, prefix);
  std::string temp_name = (folder / (prefix + "XXXXXX")).string();
  // mkostemp replaces the six X characters and creates the file exclusively, with mode 0600.
  UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd)
    return Err{os_error_text(errno)};
  // Each failure after creation deletes the temporary; the target is untouched until the rename.
  const auto fail = [&](std::string text) {
    ::unlink(temp_name.c_str());
    return Err{std::move(text)};
  };
  if (auto written = write_all(fd.get(), bytes); !written)
    return fail(written.error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0)
    return fail(os_error_text(errno));
  // Both names are in one folder, so rename replaces the target in one step.
  if (::rename(temp_name.c_str(), path.c_str()) != 0)
    return fail(os_error_text(errno));
  return sync_folder(folder);
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    std::string_view too_large) {
  // Non-blocking, so that a pipe without a writer or a terminal cannot hold the caller for ever:
  // such a source gives what it has now, or "Resource temporarily unavailable".
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file)
    return Err{os_error_text(errno)};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return Err{os_error_text(errno)};
  std::string bytes;
  // Only a regular file's size is used for the early check and the reservation.
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
      return Err{std::string(too_large)};
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return Err{os_error_text(errno)};
    }
    if (got == 0)
      break;
    // Written as a subtraction so the sum cannot overflow: with max_bytes 100 and 90 bytes read, a
    // read of 20 exceeds the 10 left and fails.
    if (static_cast<std::size_t>(got) > max_bytes - bytes.size())
      return Err{std::string(too_large)};
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

} // namespace platform
