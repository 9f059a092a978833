#include "tools/catalog.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tools {
namespace {

using config::ToolAuthMode;
using platform::json::Value;

Value property(std::string_view type) {
  return Value{{"type", type}};
}

Value property(std::string_view type, std::string_view description) {
  return Value{{"type", type}, {"description", description}};
}

Value permission_key_enum() {
  return Value::array({"write_file", "shell_exec", "desktop_control"});
}

Value entry(std::string_view name, std::string description, Value properties,
            Value required = nullptr) {
  Value schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null())
    schema["required"] = std::move(required);
  return Value{
      {"name", name}, {"description", std::move(description)}, {"inputSchema", std::move(schema)}};
}

// A sensitive tool's description tells the assistant whether enable_tool must come first.
std::string sensitive(std::string_view base, ToolAuthMode mode) {
  std::string text(base);
  text += mode == ToolAuthMode::PreAuthorized ? "." : ". Requires enable_tool first.";
  return text;
}

} // namespace

std::vector<Value> tool_definitions(const config::AppConfig& config) {
  std::vector<Value> catalog;

  catalog.push_back(entry("screenshot", "Capture a screenshot of the screen",
                          {{"screen", property("integer", "Screen index (0 = primary)")}}));
  catalog.push_back(
      entry("get_screen_info", "Get information about connected displays", Value::object()));
  catalog.push_back(entry(
      "read_file", "Read the contents of a file on the user's computer",
      {{"path", property("string", "Absolute or home-relative path (~ supported)")}}, {"path"}));

  Value enable_target = property("string", "The tool to enable");
  enable_target["enum"] = permission_key_enum();
  catalog.push_back(entry(
      "enable_tool",
      "Enable a sensitive tool for this session. IMPORTANT: You MUST ask the user for explicit "
      "confirmation before calling this. Say exactly what the tool does and what risks it carries. "
      "Only call enable_tool after the user has confirmed they want to proceed.",
      {{"tool", std::move(enable_target)}}, {"tool"}));

  Value disable_target = property("string");
  disable_target["enum"] = permission_key_enum();
  catalog.push_back(entry("disable_tool",
                          "Disable a previously enabled sensitive tool for this session",
                          {{"tool", std::move(disable_target)}}, {"tool"}));

  if (const auto mode = config.tool_auth_mode("write_file"); mode != ToolAuthMode::Disabled) {
    catalog.push_back(entry("write_file",
                            sensitive("Write content to a file on the user's computer", mode),
                            {{"path", property("string", "File path (~ supported)")},
                             {"content", property("string", "File content to write")}},
                            {"path", "content"}));
  }

  if (const auto mode = config.tool_auth_mode("shell_exec"); mode != ToolAuthMode::Disabled) {
    Value timeout = property("integer");
    timeout["default"] = 30;
    catalog.push_back(entry(
        "shell_exec", sensitive("Run a shell command on the user's computer", mode),
        {{"command", property("string")}, {"timeout_secs", std::move(timeout)}}, {"command"}));
  }

  if (const auto mode = config.tool_auth_mode("desktop_control"); mode != ToolAuthMode::Disabled) {
    catalog.push_back(entry("mouse_move", sensitive("Move the mouse to (x, y)", mode),
                            {{"x", property("integer")}, {"y", property("integer")}}, {"x", "y"}));

    Value button = property("string");
    button["enum"] = Value::array({"left", "right", "middle"});
    button["default"] = "left";
    Value double_click = property("boolean");
    double_click["default"] = false;
    catalog.push_back(entry("mouse_click", sensitive("Click the mouse", mode),
                            {{"button", std::move(button)}, {"double", std::move(double_click)}}));

    catalog.push_back(entry("keyboard_type", sensitive("Type text using the keyboard", mode),
                            {{"text", property("string")}}, {"text"}));
  }

  return catalog;
}

} // namespace tools
