#include "tools/files.hpp"

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace tools {
namespace {

// A file is held whole in memory and sent in one message, so reading stops at 100 MiB. Regular
// files are checked by their size first; devices and pipes report none and can be endless
// (/dev/zero), so the cap is also applied while reading.
constexpr std::size_t max_read_bytes = std::size_t{100} << 20;

using platform::Err;
using platform::Result;

Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path, max_read_bytes, "file is larger than 100 MiB");
  if (bytes && !platform::is_valid_utf8(bytes.value()))
    return Err{"stream did not contain valid UTF-8"};
  return bytes;
}

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return Err{platform::os_error_text(error.value())};
  return {};
}

// Opening a named pipe for writing waits until it has a reader. Opened without waiting, a pipe
// that nobody reads fails at once (ENXIO); then the file goes back to blocking writes, so that a
// reader that is slower than the writer still gets every byte.
Result<void> write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!file)
    return Err{platform::os_error_text(errno)};
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Err{platform::os_error_text(errno)};
  return platform::write_all(file.get(), bytes);
}

// A step's result in the tool's form: its value (empty for a step without one), or
// "<step>: <error>".
template <class T> ToolOutcome step_outcome(std::string_view step, Result<T> result) {
  if (!result)
    return ToolOutcome::error(std::string(step) + ": " + result.error());
  if constexpr (std::is_void_v<T>)
    return ToolOutcome::success("");
  else
    return ToolOutcome::success(std::move(result).value());
}

// The outcome of a step's blocking job; a job that cannot complete gives "background task
// failed" in the step's form.
ToolOutcome job_outcome(std::string_view step, Result<ToolOutcome> job) {
  if (!job)
    return ToolOutcome::error(std::string(step) + ": background task failed");
  return std::move(job).value();
}

// The path without its last part. Trailing separators and "." parts name no part of their own,
// so the parent of "t1/t2/" is "t1", not "t1/t2". Empty for a bare name and for the root.
std::filesystem::path parent_folder(const std::filesystem::path& file) {
  std::string text = file.native();
  for (;;) {
    if (text.size() > 1 && text.ends_with('/'))
      text.pop_back();
    else if (text.size() > 2 && text.ends_with("/."))
      text.resize(text.size() - 2);
    else
      break;
  }
  if (text == "/")
    return {};
  return std::filesystem::path(text).parent_path();
}

} // namespace

std::filesystem::path expand_tilde(std::string_view path) {
  if (!path.starts_with('~'))
    return std::filesystem::path(path);
  auto profile = platform::profile_folder();
  if (!profile)
    return std::filesystem::path(path);
  if (path.size() == 1)
    return *profile;
  // The character after the tilde is skipped whole, whatever it is.
  const std::size_t skipped = platform::utf8_step(path, 1).length;
  return *profile / std::filesystem::path(path.substr(1 + skipped));
}

// The jobs are named before they are awaited: g++ 12 destroys some temporaries of a co_await
// expression twice.

platform::Task<ToolOutcome> read_file(std::string path) {
  auto read_job = [file = expand_tilde(path)] {
    return step_outcome("read_file", read_text(file));
  };
  auto read = co_await platform::run_blocking(std::move(read_job));
  co_return job_outcome("read_file", std::move(read));
}

platform::Task<ToolOutcome> write_file(std::string path, std::string content) {
  const auto file = expand_tilde(path);
  if (auto parent = parent_folder(file); !parent.empty()) {
    auto folder_job = [parent = std::move(parent)] {
      return step_outcome("create_dir", create_folders(parent));
    };
    auto made = co_await platform::run_blocking(std::move(folder_job));
    if (auto outcome = job_outcome("create_dir", std::move(made)); !outcome.ok())
      co_return outcome;
  }

  const std::size_t size = content.size();
  auto write_job = [file, content = std::move(content)] {
    return step_outcome("write_file", write_bytes(file, content));
  };
  auto written = co_await platform::run_blocking(std::move(write_job));
  if (auto outcome = job_outcome("write_file", std::move(written)); !outcome.ok())
    co_return outcome;
  co_return ToolOutcome::success("Written " + std::to_string(size) + " bytes to " + file.string());
}

} // namespace tools
