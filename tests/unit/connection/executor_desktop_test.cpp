#include "connection/executor.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

using config::AppConfig;
using config::ToolAuthMode;
using platform::json::Value;
using tools::ToolOutcome;

// The desktop tools' success texts show the values the executor handed them.
TEST(ExecutorDesktop, ArgumentsReachTheInputToolsConverted) {
  platform::Runtime runtime;
  test_support::RecordingAppHandle app;
  AppConfig config;
  config.tool_auth_modes = {{"desktop_control", ToolAuthMode::PreAuthorized}};
  connection::SessionEnabled session;
  const auto call = [&](const char* tool, Value args) {
    return runtime.block_on(connection::execute_tool(tool, std::move(args), app, config, session));
  };

  EXPECT_EQ(call("mouse_move", {{"x", 100.9}, {"y", -20.5}}),
            ToolOutcome::success("Moved mouse to (100, -20)"));
  EXPECT_EQ(call("mouse_move", {{"y", 4u}, {"x", 1e12}}),
            ToolOutcome::success("Moved mouse to (2147483647, 4)"));
  EXPECT_EQ(call("mouse_click", {{"button", 3}, {"double", "true"}}),
            ToolOutcome::success("Clicked left"));
  EXPECT_EQ(call("mouse_click", {{"button", "Right"}}), ToolOutcome::success("Clicked Right"));
  EXPECT_EQ(call("keyboard_type", {{"text", ""}}), ToolOutcome::success("Typed 0 chars"));
}
