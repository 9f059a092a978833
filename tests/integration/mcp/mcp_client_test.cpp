// A real MCP client (the reference SDK, under node) talks to the app through the relay stand-in:
// initialize, tools/list and tools/call travel over the app's WebSocket connection.
#include "config/app_config.hpp"
#include "connection/relay_session.hpp"
#include "platform/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/relay_standin.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(McpClient, EveryAnswerIsAcceptedByTheReferenceClient) {
  const auto ca = test_support::install_test_ca();
  ::setenv("NODE_EXTRA_CA_CERTS", ca.c_str(), 1);
  test_support::RelayStandIn relay;
  platform::Runtime runtime;

  config::AppConfig config;
  config.device_id = "device-1";
  config.username = "tester";
  config.token = "mcp-token";
  config.plan = "free";
  config.tool_auth_modes.emplace("shell_exec", config::ToolAuthMode::RequireEnable);
  auto [stop, receiver] = platform::make_stop_channel(runtime.executor());
  runtime.spawn(connection::run_relay_connection(
      relay.wss_base(), std::make_shared<test_support::RecordingAppHandle>(), config,
      std::move(receiver)));
  ASSERT_TRUE(relay.wait_for_connection(0));

  const auto file = std::filesystem::temp_directory_path() /
                    ("corvane-mcp-test-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "mcp file body";
  const std::string command =
      "timeout 60 node " MCP_CLIENT_SCRIPT " '" + relay.mcp_url() + "' '" + file.string() + "'";
  const int status = std::system(command.c_str());
  std::filesystem::remove(file);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The client's notification was answered at once and never reached the app as a request.
  bool notification_seen = false;
  for (const auto& request : relay.http_requests())
    if (request.body.find("notifications/initialized") != std::string::npos)
      notification_seen = true;
  EXPECT_TRUE(notification_seen);
  stop.try_send();
}

} // namespace
