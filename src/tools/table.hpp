#pragma once
// Every tool in one table: its name, the permission key that guards it, its description and
// arguments, what the activity log shows of a call, and its body. The catalog, the executor and
// the activity summary all read the table, so adding a tool is one row and its body.
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/arguments.hpp"
#include "tools/outcome.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The permissions of the current connection, which enable_tool and disable_tool change.
class SessionPermissions {
public:
  virtual ~SessionPermissions() = default;

  virtual ToolOutcome enable(const std::string& name) = 0;
  virtual ToolOutcome disable(const std::string& name) = 0;
};

struct Tool {
  std::string_view name;
  // The key whose permission mode decides whether the tool is offered and may run; empty for a
  // tool that is always available.
  std::string_view permission_key = {};
  // The catalog adds to a guarded tool's description whether enable_tool must come first.
  std::string_view description;
  std::span<const Argument> arguments = {};
  // Made from the arguments as requested, before they are read, whatever the call's outcome.
  std::string (*summary)(const platform::json::Value& args);
  // Runs once the permission test has passed and the arguments have been read.
  platform::Task<ToolOutcome> (*run)(ArgumentValues args, SessionPermissions& session);
};

// The tools in the order of the catalog.
std::span<const Tool> tool_table();
// The tool of that name, compared byte for byte; nullptr for any other name.
const Tool* find_tool(std::string_view name);
// The permission keys of the table, each once, in the order of their first tool.
std::vector<std::string_view> permission_keys();

} // namespace tools
