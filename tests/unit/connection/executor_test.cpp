#include "connection/executor.hpp"
#include "support/recording_app_handle.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <string>

using config::AppConfig;
using config::ToolAuthMode;
using connection::SessionEnabled;
using platform::json::Value;
using tools::ToolOutcome;

namespace {

const std::string not_enabled_suffix =
    "' is not enabled for this session. Ask the AI to call enable_tool first.";

AppConfig all_modes(ToolAuthMode mode) {
  AppConfig config;
  config.tool_auth_modes = {{"write_file", mode}, {"shell_exec", mode}, {"desktop_control", mode}};
  return config;
}

class Executor : public ::testing::Test {
protected:
  ToolOutcome call(const std::string& name, Value args, const AppConfig& config) {
    return runtime_.block_on(
        connection::execute_tool(name, std::move(args), app_, config, session_));
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  platform::Runtime runtime_;
  test_support::RecordingAppHandle app_;
  SessionEnabled session_;
  test_support::ScratchDir scratch_{"executor"};
  const std::filesystem::path dir_ = scratch_.path();
};

} // namespace

TEST_F(Executor, UnknownNamesAreRefusedAsGiven) {
  const AppConfig config = all_modes(ToolAuthMode::PreAuthorized);
  for (const std::string name : {"", "Read_file", "read_file ", "keyboard_press", "tools/call"})
    EXPECT_EQ(call(name, Value{{"path", "/"}}, config), ToolOutcome::error("Unknown tool: " + name))
        << name;
}

TEST_F(Executor, PermissionIsTestedBeforeArguments) {
  for (const auto mode : {ToolAuthMode::RequireEnable, ToolAuthMode::Disabled}) {
    const AppConfig config = all_modes(mode);
    const std::pair<std::string, std::string> cases[] = {
        {"write_file", "write_file"},         {"shell_exec", "shell_exec"},
        {"mouse_move", "desktop_control"},    {"mouse_click", "desktop_control"},
        {"keyboard_type", "desktop_control"},
    };
    for (const auto& [tool, key] : cases)
      EXPECT_EQ(call(tool, nullptr, config), ToolOutcome::error("'" + key + not_enabled_suffix))
          << tool;
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(Executor, MissingOrMistypedArgumentsAreNamed) {
  const AppConfig config = all_modes(ToolAuthMode::PreAuthorized);
  const struct {
    std::string tool;
    Value args;
    std::string error;
  } cases[] = {
      {"read_file", nullptr, "missing 'path'"},
      {"read_file", Value::array({"/etc/hostname"}), "missing 'path'"},
      {"read_file", "/etc/hostname", "missing 'path'"},
      {"read_file", {{"path", 5}}, "missing 'path'"},
      {"read_file", {{"Path", "/etc/hostname"}}, "missing 'path'"},
      {"write_file", Value::object(), "missing 'path'"},
      {"write_file", {{"content", "x"}}, "missing 'path'"},
      {"write_file", {{"path", "/nonexistent/x"}, {"content", nullptr}}, "missing 'content'"},
      {"shell_exec", {{"command", Value::array({"true"})}}, "missing 'command'"},
      {"mouse_move", nullptr, "missing 'x'"},
      {"mouse_move", {{"x", "5"}, {"y", 1}}, "missing 'x'"},
      {"mouse_move", {{"x", 5}}, "missing 'y'"},
      {"mouse_move", {{"x", 5}, {"y", true}}, "missing 'y'"},
      {"keyboard_type", {{"text", 5}}, "missing 'text'"},
      {"enable_tool", Value::object(), "missing 'tool'"},
      {"disable_tool", {{"tool", nullptr}}, "missing 'tool'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.tool, c.args, config), ToolOutcome::error(c.error))
        << c.tool << " " << platform::json::write_compact(c.args);
}

TEST_F(Executor, EnablingAKeyLastsForTheSessionAndIsAnnouncedOnce) {
  const AppConfig config = all_modes(ToolAuthMode::RequireEnable);
  const Value args = {{"command", "printf hi"}};
  EXPECT_EQ(call("shell_exec", args, config),
            ToolOutcome::error("'shell_exec" + not_enabled_suffix));

  EXPECT_EQ(call("enable_tool", {{"tool", "shell_exec"}}, config),
            ToolOutcome::success("'shell_exec' has been enabled for this session."));
  EXPECT_EQ(call("enable_tool", {{"tool", "shell_exec"}}, config),
            ToolOutcome::success("'shell_exec' is already enabled for this session."));
  EXPECT_EQ(session_, SessionEnabled{"shell_exec"});
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "tool-enabled");
  EXPECT_EQ(platform::json::write_compact(app_.events()[0].payload), R"({"tool":"shell_exec"})");

  EXPECT_EQ(
      call("shell_exec", args, config),
      ToolOutcome::success("{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stdout\": \"hi\"\n}"));

  EXPECT_EQ(call("disable_tool", {{"tool", "shell_exec"}}, config),
            ToolOutcome::success("'shell_exec' disabled for this session."));
  EXPECT_TRUE(session_.empty());
  EXPECT_EQ(call("shell_exec", args, config),
            ToolOutcome::error("'shell_exec" + not_enabled_suffix));
  EXPECT_EQ(app_.events().size(), 1u);
}

TEST_F(Executor, EnableToolRefusalsAndNonKeyNames) {
  AppConfig config = all_modes(ToolAuthMode::RequireEnable);
  config.tool_auth_modes.insert_or_assign("write_file", ToolAuthMode::Disabled);
  config.tool_auth_modes.insert_or_assign("shell_exec", ToolAuthMode::PreAuthorized);

  const std::pair<std::string, ToolOutcome> cases[] = {
      {"screenshot", ToolOutcome::error("'screenshot' is not a tool that needs enabling")},
      {"Write_file", ToolOutcome::error("'Write_file' is not a tool that needs enabling")},
      {"", ToolOutcome::error("'' is not a tool that needs enabling")},
      {"write_file",
       ToolOutcome::error("'write_file' is disabled. The user has turned it off in settings.")},
      {"shell_exec", ToolOutcome::success("'shell_exec' is already enabled for this session.")},
  };
  for (const auto& [tool, outcome] : cases)
    EXPECT_EQ(call("enable_tool", {{"tool", tool}}, config), outcome) << tool;
  EXPECT_TRUE(session_.empty());
  EXPECT_TRUE(app_.events().empty());

  // A single desktop tool's name is accepted and recorded, but the desktop tools only ever ask
  // for the desktop_control key.
  EXPECT_EQ(call("enable_tool", {{"tool", "mouse_move"}}, config),
            ToolOutcome::success("'mouse_move' has been enabled for this session."));
  EXPECT_EQ(session_, SessionEnabled{"mouse_move"});
  EXPECT_EQ(app_.payloads("tool-enabled"), (std::vector<Value>{Value{{"tool", "mouse_move"}}}));
  EXPECT_EQ(call("mouse_move", {{"x", 1}, {"y", 1}}, config),
            ToolOutcome::error("'desktop_control" + not_enabled_suffix));

  config.tool_auth_modes.insert_or_assign("desktop_control", ToolAuthMode::Disabled);
  EXPECT_EQ(call("enable_tool", {{"tool", "keyboard_press"}}, config),
            ToolOutcome::success("'keyboard_press' has been enabled for this session."));
  EXPECT_EQ(
      call("enable_tool", {{"tool", "desktop_control"}}, config),
      ToolOutcome::error("'desktop_control' is disabled. The user has turned it off in settings."));
  EXPECT_EQ(call("keyboard_type", {{"text", "a"}}, config),
            ToolOutcome::error("'desktop_control" + not_enabled_suffix));
}

TEST_F(Executor, DisableToolAlwaysSucceedsAndCannotWithdrawPreAuthorization) {
  const AppConfig config = all_modes(ToolAuthMode::PreAuthorized);
  for (const std::string tool : {"never_enabled", "", "shell_exec"})
    EXPECT_EQ(call("disable_tool", {{"tool", tool}}, config),
              ToolOutcome::success("'" + tool + "' disabled for this session."));
  EXPECT_TRUE(call("shell_exec", {{"command", "true"}}, config).ok());
}

TEST_F(Executor, FileToolsReceiveTheirTexts) {
  const AppConfig config = all_modes(ToolAuthMode::PreAuthorized);
  const std::string path = file("sub/a.txt");
  const std::string content = "line \xc3\xa9\n\"quoted\"";
  EXPECT_EQ(call("write_file", {{"path", path}, {"content", content}, {"extra", 1}}, config),
            ToolOutcome::success("Written 16 bytes to " + path));
  std::ifstream written(path, std::ios::binary);
  std::stringstream bytes;
  bytes << written.rdbuf();
  EXPECT_EQ(bytes.str(), content);
  EXPECT_EQ(call("read_file", {{"path", path}}, config), ToolOutcome::success(content));
}

TEST_F(Executor, ShellTimeLimitIsANonNegativeInteger) {
  const AppConfig config = all_modes(ToolAuthMode::PreAuthorized);
  EXPECT_EQ(call("shell_exec", {{"command", "sleep 5"}, {"timeout_secs", 0}}, config),
            ToolOutcome::error("Command timed out after 0s"));
  EXPECT_EQ(
      call("shell_exec",
           {{"command", "exit 3"}, {"timeout_secs", std::numeric_limits<std::uint64_t>::max()}},
           config),
      ToolOutcome::success("{\n  \"exit_code\": 3,\n  \"stderr\": \"\",\n  \"stdout\": \"\"\n}"));
}

TEST(SessionEnabled, AddsOnceAndRemovesEveryEqualEntry) {
  SessionEnabled session;
  for (const char* name : {"a", "b", "a", "c"})
    connection::enable_for_session(session, name);
  EXPECT_EQ(session, (SessionEnabled{"a", "b", "c"}));

  session = {"a", "b", "a", "c", "A"};
  connection::disable_for_session(session, "a");
  EXPECT_EQ(session, (SessionEnabled{"b", "c", "A"}));
  connection::disable_for_session(session, "zz");
  EXPECT_EQ(session, (SessionEnabled{"b", "c", "A"}));
}

TEST(SessionEnabled, AllowedWhenPreAuthorizedOrEnabledForTheSession) {
  AppConfig config;
  config.tool_auth_modes = {{"write_file", ToolAuthMode::PreAuthorized},
                            {"shell_exec", ToolAuthMode::Disabled}};
  config.enabled_tools = {"desktop_control"};
  const SessionEnabled session = {"shell_exec", "Mouse"};
  EXPECT_TRUE(connection::is_tool_allowed("write_file", config, session));
  EXPECT_TRUE(connection::is_tool_allowed("desktop_control", config, session));
  EXPECT_TRUE(connection::is_tool_allowed("shell_exec", config, session));
  EXPECT_TRUE(connection::is_tool_allowed("Mouse", config, session));
  EXPECT_FALSE(connection::is_tool_allowed("mouse", config, session));
  EXPECT_FALSE(connection::is_tool_allowed("keyboard_type", config, session));

  EXPECT_TRUE(connection::require_enabled("write_file", config, session).ok());
  auto refused = connection::require_enabled("mouse", config, session);
  EXPECT_ERROR(refused, "'mouse" + not_enabled_suffix);
}
