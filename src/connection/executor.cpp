/*
 * Checks and runs one tools/call against the tool table for a single connection. execute_tool
 * looks up the tool, tests its permission key against the configured auth mode and this
 * connection's session_enabled list, reads the arguments, and then runs the tool body. The body
 * gets a ConnectionPermissions object, so the enable_tool and disable_tool tools change the same
 * session_enabled list that later permission tests read. The caller owns that list and passes it
 * by reference for every call on the connection. A real enabling emits "tool-enabled" to the page.
 */
#include "connection/executor.hpp"

#include "tools/table.hpp"

#include <algorithm>
#include <utility>

namespace connection {
namespace json = platform::json;
using config::ToolAuthMode;
using tools::ToolOutcome;

namespace {

// The names enable_tool accepts: the permission keys, the names of the tools they guard, and
// "keyboard_press", a desktop tool's name that enable_tool accepts although no tool carries it.
bool needs_enabling(std::string_view name) {
  // Accepted by name alone, whatever the table holds.
  if (name == "keyboard_press")
    return true;
  const auto table = tools::tool_table();
  // A table entry with an empty permission_key never makes a name need enabling; a tool named "a"
  // guarded by key "b" lets both "a" and "b" through.
  return std::any_of(table.begin(), table.end(), [&](const tools::Tool& tool) {
    return !tool.permission_key.empty() && (name == tool.permission_key || name == tool.name);
  });
}

ToolOutcome enable_tool(const std::string& tool, AppHandle& app, const config::AppConfig& config,
                        SessionEnabled& session_enabled) {
  if (!needs_enabling(tool))
    return ToolOutcome::error("'" + tool + "' is not a tool that needs enabling");
  // Disabled is tested before the session list, so a name the user turned off is refused even if
  // it was enabled earlier.
  if (config.tool_auth_mode(tool) == ToolAuthMode::Disabled)
    return ToolOutcome::error("'" + tool +
                              "' is disabled. The user has turned it off in settings.");
  // PreAuthorized or already-listed names answer success without emitting, so "tool-enabled" fires
  // only when an entry is actually added.
  if (is_tool_allowed(tool, config, session_enabled))
    return ToolOutcome::success("'" + tool + "' is already enabled for this session.");
  enable_for_session(session_enabled, tool);
  app.emit("tool-enabled", json::Value{{"tool", tool}});
  return ToolOutcome::success("'" + tool + "' has been enabled for this session.");
}

// There is no name check here; removing a name that is not listed still reports success.
ToolOutcome disable_tool(const std::string& tool, SessionEnabled& session_enabled) {
  disable_for_session(session_enabled, tool);
  return ToolOutcome::success("'" + tool + "' disabled for this session.");
}

// What enable_tool and disable_tool change: this connection's session_enabled.
class ConnectionPermissions final : public tools::SessionPermissions {
public:
  // Holds references only; it is built in execute_tool's frame and lives until the tool body's
  // task has finished.
  ConnectionPermissions(AppHandle& app, const config::AppConfig& config,
                        SessionEnabled& session_enabled)
      : app_(app), config_(config), session_enabled_(session_enabled) {}

  ToolOutcome enable(const std::string& name) override {
    return enable_tool(name, app_, config_, session_enabled_);
  }
  ToolOutcome disable(const std::string& name) override {
    return disable_tool(name, session_enabled_);
  }

private:
  AppHandle& app_;
  const config::AppConfig& config_;
  SessionEnabled& session_enabled_;
};

} // namespace

bool is_tool_allowed(std::string_view key, const config::AppConfig& config,
                     const SessionEnabled& session_enabled) {
  // PreAuthorized passes without any session entry; any other mode needs an exact match in the
  // list.
  if (config.tool_auth_mode(key) == ToolAuthMode::PreAuthorized)
    return true;
  return std::find(session_enabled.begin(), session_enabled.end(), key) != session_enabled.end();
}

platform::Result<void> require_enabled(std::string_view key, const config::AppConfig& config,
                                       const SessionEnabled& session_enabled) {
  if (is_tool_allowed(key, config, session_enabled))
    return {};
  return platform::Err{"'" + std::string(key) +
                       "' is not enabled for this session. Ask the AI to call enable_tool first."};
}

void enable_for_session(SessionEnabled& session_enabled, std::string_view name) {
  // The test keeps the list free of duplicates, in order of first enabling.
  if (std::find(session_enabled.begin(), session_enabled.end(), name) == session_enabled.end())
    session_enabled.emplace_back(name);
}

void disable_for_session(SessionEnabled& session_enabled, std::string_view name) {
  // Removes every equal entry; an absent name leaves the list unchanged.
  std::erase_if(session_enabled, [&](const std::string& entry) { return entry == name; });
}

ToolOutcome missing_argument(std::string_view text) {
  return ToolOutcome::error(std::string(text));
}

// The permission test comes before the arguments, so that a call lacking both is refused for
// the permission.
platform::Task<ToolOutcome> execute_tool(std::string name, json::Value args, AppHandle& app,
                                         const config::AppConfig& config,
                                         SessionEnabled& session_enabled) {
  const tools::Tool* tool = tools::find_tool(name);
  // An unknown name is refused before any permission or argument check.
  if (tool == nullptr)
    co_return ToolOutcome::error("Unknown tool: " + name);
  // Tools with no permission key run without any session check.
  if (!tool->permission_key.empty()) {
    if (auto allowed = require_enabled(tool->permission_key, config, session_enabled); !allowed)
      co_return ToolOutcome::error(allowed.error());
  }
  auto values = tools::read_arguments(args, tool->arguments);
  if (!values)
    co_return missing_argument(values.error());
  ConnectionPermissions permissions(app, config, session_enabled);
  // The argument values are moved into the body, which is awaited below while permissions is still
  // in scope.
  auto body = tool->run(std::move(values).value(), permissions);
  co_return co_await std::move(body);
}

} // namespace connection
