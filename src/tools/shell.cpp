#include "tools/shell.hpp"

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

#include <chrono>
#include <optional>

namespace tools {
namespace {

// Each output stream is held whole in memory and sent in one message, so it is capped at 32 MiB
// (a command's two streams thus take at most 64 MiB); an endless writer such as `yes` hits the
// cap within a fraction of a second instead of exhausting memory.
constexpr std::size_t max_stream_bytes = std::size_t{32} << 20;

// A limit too large to add to the current time means no deadline.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t seconds) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
  if (seconds > static_cast<std::uint64_t>(room.count()))
    return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

} // namespace

platform::Task<ToolOutcome> shell_exec(std::string command, std::uint64_t timeout_secs) {
  platform::ChildCommand child{"sh", {"-c", std::move(command)}};
  auto run = co_await platform::run_collecting_output(
      std::move(child), deadline_after(timeout_secs), max_stream_bytes);
  if (!run)
    co_return ToolOutcome::error("shell_exec: " + run.error());
  if (!run.value())
    co_return ToolOutcome::error("Command timed out after " + std::to_string(timeout_secs) + "s");

  const platform::ChildOutput& output = *run.value();
  const platform::json::Value result = {{"exit_code", output.exit_code},
                                        {"stderr", platform::utf8_lossy(output.err)},
                                        {"stdout", platform::utf8_lossy(output.out)}};
  co_return ToolOutcome::success(platform::json::write_indented(result));
}

} // namespace tools
