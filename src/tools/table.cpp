#include "tools/table.hpp"

#include "tools/desktop.hpp"
#include "tools/files.hpp"
#include "tools/shell.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tools {
namespace {

namespace json = platform::json;
using enum ArgumentKind;

constexpr std::size_t command_summary_bytes = 50;
constexpr std::size_t text_summary_bytes = 30;

std::string text_or(const json::Value& args, std::string_view key, std::string_view fallback) {
  return text_argument(args, key).value_or(std::string(fallback));
}

std::string coordinate_or_zero(const json::Value& args, std::string_view key) {
  return std::to_string(coordinate_argument(args, key).value_or(0));
}

// Texts over the limit are cut on a character boundary and marked with an ellipsis.
std::string shorten(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  text.resize(cut);
  text += "\u2026";
  return text;
}

platform::Task<ToolOutcome> ready(ToolOutcome outcome) {
  co_return outcome;
}

constexpr Argument screenshot_arguments[] = {
    {"screen", Unread, "Screen index (0 = primary)"},
};
constexpr Argument read_file_arguments[] = {
    {"path", Text, "Absolute or home-relative path (~ supported)"},
};
constexpr Argument enable_tool_arguments[] = {
    {"tool", PermissionKey, "The tool to enable"},
};
constexpr Argument disable_tool_arguments[] = {
    {"tool", PermissionKey},
};
constexpr Argument write_file_arguments[] = {
    {"path", Text, "File path (~ supported)"},
    {"content", Text, "File content to write"},
};
constexpr Argument shell_exec_arguments[] = {
    {"command", Text},
    {"timeout_secs", Seconds},
};
constexpr Argument mouse_move_arguments[] = {
    {"x", Coordinate},
    {"y", Coordinate},
};
constexpr std::string_view mouse_buttons[] = {"left", "right", "middle"};
constexpr Argument mouse_click_arguments[] = {
    {.name = "button", .kind = OptionalText, .choices = mouse_buttons, .fallback = "left"},
    {"double", Flag},
};
constexpr Argument keyboard_type_arguments[] = {
    {"text", Text},
};

constexpr Tool table[] = {
    {.name = "screenshot",
     .description = "Capture a screenshot of the screen",
     .arguments = screenshot_arguments,
     .summary = [](const json::Value&) -> std::string { return "captured screen"; },
     .run =
         [](ArgumentValues, SessionPermissions&) {
           return screenshot();
         }},
    {.name = "get_screen_info",
     .description = "Get information about connected displays",
     .summary = [](const json::Value&) -> std::string { return "queried screen info"; },
     .run =
         [](ArgumentValues, SessionPermissions&) {
           return get_screen_info();
         }},
    {.name = "read_file",
     .description = "Read the contents of a file on the user's computer",
     .arguments = read_file_arguments,
     .summary = [](const json::Value& args) { return "read " + text_or(args, "path", "?"); },
     .run =
         [](ArgumentValues args, SessionPermissions&) {
           return read_file(args.text("path"));
         }},
    {.name = "enable_tool",
     .description =
         "Enable a sensitive tool for this session. IMPORTANT: You MUST ask the user for explicit "
         "confirmation before calling this. Say exactly what the tool does and what risks it "
         "carries. Only call enable_tool after the user has confirmed they want to proceed.",
     .arguments = enable_tool_arguments,
     .summary = [](const json::Value& args) { return "enabled " + text_or(args, "tool", "?"); },
     .run =
         [](ArgumentValues args, SessionPermissions& session) {
           return ready(session.enable(args.text("tool")));
         }},
    {.name = "disable_tool",
     .description = "Disable a previously enabled sensitive tool for this session",
     .arguments = disable_tool_arguments,
     .summary = [](const json::Value& args) { return "disabled " + text_or(args, "tool", "?"); },
     .run =
         [](ArgumentValues args, SessionPermissions& session) {
           return ready(session.disable(args.text("tool")));
         }},
    {.name = "write_file",
     .permission_key = "write_file",
     .description = "Write content to a file on the user's computer",
     .arguments = write_file_arguments,
     .summary = [](const json::Value& args) { return "wrote " + text_or(args, "path", "?"); },
     .run =
         [](ArgumentValues args, SessionPermissions&) {
           return write_file(args.text("path"), args.text("content"));
         }},
    {.name = "shell_exec",
     .permission_key = "shell_exec",
     .description = "Run a shell command on the user's computer",
     .arguments = shell_exec_arguments,
     .summary =
         [](const json::Value& args) {
           return "$ " + shorten(text_or(args, "command", "?"), command_summary_bytes);
         },
     .run =
         [](ArgumentValues args, SessionPermissions&) {
           return shell_exec(args.text("command"), args.seconds("timeout_secs"));
         }},
    {.name = "mouse_move",
     .permission_key = "desktop_control",
     .description = "Move the mouse to (x, y)",
     .arguments = mouse_move_arguments,
     .summary =
         [](const json::Value& args) {
           return "moved to (" + coordinate_or_zero(args, "x") + ", " +
                  coordinate_or_zero(args, "y") + ")";
         },
     .run =
         [](ArgumentValues args, SessionPermissions&) {
           return mouse_move(args.coordinate("x"), args.coordinate("y"));
         }},
    {.name = "mouse_click",
     .permission_key = "desktop_control",
     .description = "Click the mouse",
     .arguments = mouse_click_arguments,
     .summary = [](const json::Value& args) { return text_or(args, "button", "left") + " click"; },
     .run =
         [](ArgumentValues args, SessionPermissions&) {
           return mouse_click(args.text("button"), args.flag("double"));
         }},
    {.name = "keyboard_type",
     .permission_key = "desktop_control",
     .description = "Type text using the keyboard",
     .arguments = keyboard_type_arguments,
     .summary =
         [](const json::Value& args) {
           return "typed \"" + shorten(text_or(args, "text", ""), text_summary_bytes) + "\"";
         },
     .run =
         [](ArgumentValues args, SessionPermissions&) {
           return keyboard_type(args.text("text"));
         }},
};

} // namespace

std::span<const Tool> tool_table() {
  return table;
}

const Tool* find_tool(std::string_view name) {
  const auto found = std::find_if(std::begin(table), std::end(table),
                                  [&](const Tool& tool) { return tool.name == name; });
  return found == std::end(table) ? nullptr : found;
}

std::vector<std::string_view> permission_keys() {
  std::vector<std::string_view> keys;
  for (const Tool& tool : table)
    if (!tool.permission_key.empty() &&
        std::find(keys.begin(), keys.end(), tool.permission_key) == keys.end())
      keys.push_back(tool.permission_key);
  return keys;
}

} // namespace tools
