#include "lib/command_task.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace lib {

void spawn_command(platform::desktop::CommandCall call, platform::Task<void> body) {
  platform::Runtime::current().spawn(
      [](platform::desktop::CommandCall call, platform::Task<void> body) -> platform::Task<void> {
        std::optional<std::string> failure;
        try {
          co_await std::move(body);
        } catch (const std::exception& error) {
          failure = error.what();
        } catch (...) {
          failure = "unknown failure";
        }
        if (failure)
          call.reject(*failure);
      }(std::move(call), std::move(body)));
}

} // namespace lib
