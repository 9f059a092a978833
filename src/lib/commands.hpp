#pragma once
// The page's commands: get_config, open_url, register_device, set_tool_enabled,
// set_tool_auth_mode.
#include "connection/app_handle.hpp"
#include "lib/app_state.hpp"
#include "platform/desktop/command.hpp"

#include <memory>

namespace lib {

// Main thread. Answers the call (inline, or later from a task on the runtime) and returns true;
// returns false, leaving the call unanswered, when the name is none of the five commands.
bool invoke_handler(platform::desktop::CommandCall call,
                    const std::shared_ptr<connection::AppHandle>& app, AppState& state);

} // namespace lib
