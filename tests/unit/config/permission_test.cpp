/*
 * Checks AppConfig::tool_auth_mode, which decides a tool's mode from the record. An entry for the
 * exact tool name in tool_auth_modes wins; otherwise a name listed in enabled_tools gives
 * PreAuthorized; otherwise the result is RequireEnable. Names compare case-sensitively, and a map
 * key covers only the tool with that very name.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

using config::AppConfig;
using config::ToolAuthMode;

TEST(PermissionRule, MapWinsThenListThenRequireEnable) {
  const struct {
    const char* what;
    std::map<std::string, ToolAuthMode> modes;
    std::vector<std::string> enabled;
    const char* name;
    ToolAuthMode expected;
  } cases[] = {
      {"nothing set", {}, {}, "write_file", ToolAuthMode::RequireEnable},
      {"nothing set, any name", {}, {}, "keyboard_press", ToolAuthMode::RequireEnable},
      {"map entry",
       {{"write_file", ToolAuthMode::Disabled}},
       {},
       "write_file",
       ToolAuthMode::Disabled},
      {"other key untouched",
       {{"write_file", ToolAuthMode::Disabled}},
       {},
       "shell_exec",
       ToolAuthMode::RequireEnable},
      {"list entry", {}, {"shell_exec"}, "shell_exec", ToolAuthMode::PreAuthorized},
      {"map over list",
       {{"shell_exec", ToolAuthMode::RequireEnable}},
       {"shell_exec"},
       "shell_exec",
       ToolAuthMode::RequireEnable},
      {"map disabled over list",
       {{"shell_exec", ToolAuthMode::Disabled}},
       {"shell_exec"},
       "shell_exec",
       ToolAuthMode::Disabled},
      {"map differs in case",
       {{"Write_File", ToolAuthMode::Disabled}},
       {},
       "write_file",
       ToolAuthMode::RequireEnable},
      {"list differs in case", {}, {"SHELL_EXEC"}, "shell_exec", ToolAuthMode::RequireEnable},
      {"key is not its tools",
       {{"desktop_control", ToolAuthMode::PreAuthorized}},
       {},
       "mouse_move",
       ToolAuthMode::RequireEnable},
      {"tool named itself",
       {{"desktop_control", ToolAuthMode::PreAuthorized}},
       {"mouse_move"},
       "mouse_move",
       ToolAuthMode::PreAuthorized},
  };
  for (const auto& c : cases) {
    // Only the map and the list vary between cases; the four texts stay fixed.
    const AppConfig config{"d", "u", "t", "p", c.modes, c.enabled};
    EXPECT_EQ(config.tool_auth_mode(c.name), c.expected) << c.what;
  }
}
