#include "connection/executor.hpp"

#include "tools/desktop.hpp"
#include "tools/files.hpp"
#include "tools/shell.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace connection {
namespace json = platform::json;
using config::ToolAuthMode;
using tools::ToolOutcome;

namespace {

constexpr std::uint64_t default_timeout_secs = 30;

// The names enable_tool accepts: the three permission keys and the single desktop tools.
constexpr std::array<std::string_view, 7> enableable = {
    "write_file",    "shell_exec",     "mouse_move",     "mouse_click",
    "keyboard_type", "keyboard_press", "desktop_control"};

std::string optional_text(const json::Value& args, std::string_view key,
                          std::string_view fallback) {
  return text_argument(args, key).value_or(std::string(fallback));
}

bool flag(const json::Value& args, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::uint64_t seconds(const json::Value& args, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  return value == nullptr ? default_timeout_secs : read_timeout_secs(*value);
}

ToolOutcome enable_tool(const std::string& tool, AppHandle& app, const config::AppConfig& config,
                        SessionEnabled& session_enabled) {
  if (std::find(enableable.begin(), enableable.end(), tool) == enableable.end())
    return ToolOutcome::error("'" + tool + "' is not a tool that needs enabling");
  if (config.tool_auth_mode(tool) == ToolAuthMode::Disabled)
    return ToolOutcome::error("'" + tool +
                              "' is disabled. The user has turned it off in settings.");
  if (is_tool_allowed(tool, config, session_enabled))
    return ToolOutcome::success("'" + tool + "' is already enabled for this session.");
  enable_for_session(session_enabled, tool);
  app.emit("tool-enabled", json::Value{{"tool", tool}});
  return ToolOutcome::success("'" + tool + "' has been enabled for this session.");
}

ToolOutcome disable_tool(const std::string& tool, SessionEnabled& session_enabled) {
  disable_for_session(session_enabled, tool);
  return ToolOutcome::success("'" + tool + "' disabled for this session.");
}

} // namespace

const json::Value* find_argument(const json::Value& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> text_argument(const json::Value& args, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int32_t> coordinate_argument(const json::Value& args, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  return value == nullptr ? std::nullopt : read_coordinate(*value);
}

std::optional<std::int32_t> read_coordinate(const json::Value& value) {
  if (!value.is_number())
    return std::nullopt;
  const double number = std::trunc(value.get<double>());
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(number, low, high));
}

// Only a non-negative integer counts; a number written with a fraction or an exponent does not.
std::uint64_t read_timeout_secs(const json::Value& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return default_timeout_secs;
}

bool is_tool_allowed(std::string_view key, const config::AppConfig& config,
                     const SessionEnabled& session_enabled) {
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
  if (std::find(session_enabled.begin(), session_enabled.end(), name) == session_enabled.end())
    session_enabled.emplace_back(name);
}

void disable_for_session(SessionEnabled& session_enabled, std::string_view name) {
  std::erase_if(session_enabled, [&](const std::string& entry) { return entry == name; });
}

ToolOutcome missing_argument(std::string_view text) {
  return ToolOutcome::error(std::string(text));
}

platform::Task<ToolOutcome> execute_tool(std::string name, json::Value args, AppHandle& app,
                                         const config::AppConfig& config,
                                         SessionEnabled& session_enabled) {
  if (name == "screenshot")
    co_return co_await tools::screenshot();
  if (name == "get_screen_info")
    co_return co_await tools::get_screen_info();

  if (name == "read_file") {
    auto path = text_argument(args, "path");
    if (!path)
      co_return missing_argument("missing 'path'");
    co_return co_await tools::read_file(std::move(*path));
  }

  if (name == "enable_tool" || name == "disable_tool") {
    auto tool = text_argument(args, "tool");
    if (!tool)
      co_return missing_argument("missing 'tool'");
    if (name == "enable_tool")
      co_return enable_tool(*tool, app, config, session_enabled);
    co_return disable_tool(*tool, session_enabled);
  }

  if (name == "write_file") {
    if (auto allowed = require_enabled("write_file", config, session_enabled); !allowed)
      co_return ToolOutcome::error(allowed.error());
    auto path = text_argument(args, "path");
    if (!path)
      co_return missing_argument("missing 'path'");
    auto content = text_argument(args, "content");
    if (!content)
      co_return missing_argument("missing 'content'");
    co_return co_await tools::write_file(std::move(*path), std::move(*content));
  }

  if (name == "shell_exec") {
    if (auto allowed = require_enabled("shell_exec", config, session_enabled); !allowed)
      co_return ToolOutcome::error(allowed.error());
    auto command = text_argument(args, "command");
    if (!command)
      co_return missing_argument("missing 'command'");
    co_return co_await tools::shell_exec(std::move(*command), seconds(args, "timeout_secs"));
  }

  if (name == "mouse_move" || name == "mouse_click" || name == "keyboard_type") {
    if (auto allowed = require_enabled("desktop_control", config, session_enabled); !allowed)
      co_return ToolOutcome::error(allowed.error());
  }

  if (name == "mouse_move") {
    auto x = coordinate_argument(args, "x");
    if (!x)
      co_return missing_argument("missing 'x'");
    auto y = coordinate_argument(args, "y");
    if (!y)
      co_return missing_argument("missing 'y'");
    co_return co_await tools::mouse_move(*x, *y);
  }
  if (name == "mouse_click")
    co_return co_await tools::mouse_click(optional_text(args, "button", "left"),
                                          flag(args, "double"));
  if (name == "keyboard_type") {
    auto text = text_argument(args, "text");
    if (!text)
      co_return missing_argument("missing 'text'");
    co_return co_await tools::keyboard_type(std::move(*text));
  }

  co_return ToolOutcome::error("Unknown tool: " + name);
}

} // namespace connection
