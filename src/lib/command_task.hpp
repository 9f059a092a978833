#pragma once
// Page commands that run as tasks on the runtime.
#include "platform/desktop/command.hpp"
#include "platform/runtime.hpp"

namespace lib {

// Runs a command's body as a task on the runtime. Every call gets an answer: should the body
// fail in a way it does not report itself, the page's call is rejected with the failure's text,
// or with "unknown failure" for a failure that carries none. Any thread.
void spawn_command(platform::desktop::CommandCall call, platform::Task<void> body);

} // namespace lib
