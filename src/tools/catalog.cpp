#include "tools/catalog.hpp"

#include "tools/table.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tools {
namespace {

using config::ToolAuthMode;
using platform::json::Value;

std::string_view schema_type(ArgumentKind kind) {
  switch (kind) {
  case ArgumentKind::Text:
  case ArgumentKind::PermissionKey:
  case ArgumentKind::OptionalText:
    return "string";
  case ArgumentKind::Flag:
    return "boolean";
  case ArgumentKind::Coordinate:
  case ArgumentKind::Seconds:
  case ArgumentKind::Unread:
    break;
  }
  return "integer";
}

bool is_required(ArgumentKind kind) {
  return kind == ArgumentKind::Text || kind == ArgumentKind::PermissionKey ||
         kind == ArgumentKind::Coordinate;
}

Value property(const Argument& argument) {
  Value schema = {{"type", schema_type(argument.kind)}};
  if (!argument.description.empty())
    schema["description"] = argument.description;
  if (argument.kind == ArgumentKind::PermissionKey)
    schema["enum"] = permission_keys();
  else if (!argument.choices.empty())
    schema["enum"] = argument.choices;
  if (argument.kind == ArgumentKind::OptionalText)
    schema["default"] = argument.fallback;
  else if (argument.kind == ArgumentKind::Flag)
    schema["default"] = false;
  else if (argument.kind == ArgumentKind::Seconds)
    schema["default"] = default_timeout_secs;
  return schema;
}

Value input_schema(std::span<const Argument> arguments) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const Argument& argument : arguments) {
    properties[std::string(argument.name)] = property(argument);
    if (is_required(argument.kind))
      required.push_back(argument.name);
  }
  Value schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty())
    schema["required"] = std::move(required);
  return schema;
}

} // namespace

std::vector<Value> tool_definitions(const config::AppConfig& config) {
  std::vector<Value> catalog;
  for (const Tool& tool : tool_table()) {
    std::string description(tool.description);
    // A guarded tool is left out while its key is off, and tells the assistant whether
    // enable_tool must come first.
    if (!tool.permission_key.empty()) {
      const auto mode = config.tool_auth_mode(tool.permission_key);
      if (mode == ToolAuthMode::Disabled)
        continue;
      description += mode == ToolAuthMode::PreAuthorized ? "." : ". Requires enable_tool first.";
    }
    catalog.push_back(Value{{"name", tool.name},
                            {"description", std::move(description)},
                            {"inputSchema", input_schema(tool.arguments)}});
  }
  return catalog;
}

} // namespace tools
