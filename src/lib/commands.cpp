#include "lib/commands.hpp"

#include "config/app_config.hpp"
#include "lib/command_task.hpp"
#include "lib/registration.hpp"
#include "platform/opener.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

namespace json = platform::json;
using config::AppConfig;
using config::ToolAuthMode;
using platform::Err;
using platform::Result;
using platform::desktop::CommandCall;

namespace {

std::string invalid_args(const CommandCall& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name() +
         "`: " + std::string(reason);
}

const json::Value* find_arg(const CommandCall& call, std::string_view key) {
  const auto& args = call.args();
  if (!args.is_object())
    return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::string missing_key(const CommandCall& call, std::string_view key) {
  return invalid_args(call, key,
                      "command " + call.name() + " missing required key " + std::string(key));
}

std::string wrong_type(const CommandCall& call, std::string_view key, const json::Value& value,
                       std::string_view expected) {
  return invalid_args(
      call, key, "invalid type: " + json::describe(value) + ", expected " + std::string(expected));
}

// A page argument by its key, as the type the command declares. The error is the whole
// invalid-argument text.
Result<std::string> string_arg(const CommandCall& call, std::string_view key) {
  const json::Value* value = find_arg(call, key);
  if (!value)
    return Err{missing_key(call, key)};
  if (!value->is_string())
    return Err{wrong_type(call, key, *value, "a string")};
  return value->get<std::string>();
}

Result<bool> bool_arg(const CommandCall& call, std::string_view key) {
  const json::Value* value = find_arg(call, key);
  if (!value)
    return Err{missing_key(call, key)};
  if (!value->is_boolean())
    return Err{wrong_type(call, key, *value, "a boolean")};
  return value->get<bool>();
}

void answer(const CommandCall& call, const Result<void>& result) {
  if (result)
    call.resolve(nullptr);
  else
    call.reject(result.error());
}

void get_config(const CommandCall& call, AppState& state) {
  std::optional<AppConfig> copy;
  {
    std::lock_guard lock(state.config_mutex);
    if (state.config)
      copy = state.config->clone();
  }
  // The record's compact form: its declared member order, with the token itself.
  if (copy)
    call.resolve_json(copy->serialize());
  else
    call.resolve(nullptr);
}

void open_url(const CommandCall& call) {
  auto url = string_arg(call, "url");
  if (!url)
    return call.reject(url.error());
  answer(call, platform::open_url(url.value()));
}

// Holds the settings lock across the change and the save, so that overlapping commands write
// the file one after the other and it ends with the last change. Before registration there is
// nothing to change.
Result<void> store_mode(AppState& state, const std::string& tool, ToolAuthMode mode) {
  std::lock_guard lock(state.config_mutex);
  if (!state.config)
    return {};
  state.config->tool_auth_modes.insert_or_assign(tool, mode);
  return state.config->save();
}

platform::Task<void> set_tool_enabled(CommandCall call, AppState& state) {
  auto tool = string_arg(call, "tool");
  if (!tool)
    co_return call.reject(tool.error());
  auto enabled = bool_arg(call, "enabled");
  if (!enabled)
    co_return call.reject(enabled.error());
  answer(call, store_mode(state, tool.value(),
                          enabled.value() ? ToolAuthMode::PreAuthorized : ToolAuthMode::Disabled));
}

platform::Task<void> set_tool_auth_mode(CommandCall call, AppState& state) {
  auto tool = string_arg(call, "tool");
  if (!tool)
    co_return call.reject(tool.error());
  auto mode = ToolAuthMode::from_command_arg(call.args());
  if (!mode)
    co_return call.reject(invalid_args(call, "mode", mode.error()));
  answer(call, store_mode(state, tool.value(), mode.value()));
}

platform::Task<void> register_device_command(CommandCall call,
                                             std::shared_ptr<connection::AppHandle> app,
                                             AppState& state) {
  auto registered = co_await register_device(std::move(app), state);
  if (!registered)
    co_return call.reject(registered.error());
  call.resolve_json(registered.value().serialize());
}

} // namespace

bool invoke_handler(CommandCall call, const std::shared_ptr<connection::AppHandle>& app,
                    AppState& state) {
  const std::string& name = call.name();
  if (name == "get_config") {
    get_config(call, state);
  } else if (name == "open_url") {
    open_url(call);
  } else if (name == "register_device") {
    spawn_command(call, register_device_command(call, app, state));
  } else if (name == "set_tool_enabled") {
    spawn_command(call, set_tool_enabled(call, state));
  } else if (name == "set_tool_auth_mode") {
    spawn_command(call, set_tool_auth_mode(call, state));
  } else {
    return false;
  }
  return true;
}

} // namespace lib
