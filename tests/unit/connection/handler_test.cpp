#include "connection/handler.hpp"
#include "support/recording_app_handle.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <string>

using config::AppConfig;
using config::ToolAuthMode;
using connection::activity_summary;
using connection::RpcRequest;
using connection::SessionEnabled;
using platform::json::Value;
using platform::json::write_compact;

namespace {

const std::string initialize_result =
    R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"Corvane","version":"0.1.0"}}})";

class Handler : public ::testing::Test {
protected:
  // Reads the frame as the connection task would and answers it.
  std::string answer(std::string_view frame) {
    auto request = RpcRequest::deserialize(frame);
    EXPECT_TRUE(request.ok()) << frame;
    if (!request.ok())
      return {};
    return runtime_.block_on(
        connection::handle_request(std::move(request).value(), app_, config_, session_));
  }

  std::string call_reply(std::string_view text, bool is_error) {
    return R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":)" +
           platform::json::quote(text) + R"(,"type":"text"}],"isError":)" +
           (is_error ? "true" : "false") + "}}";
  }

  platform::Runtime runtime_;
  test_support::RecordingAppHandle app_;
  AppConfig config_;
  SessionEnabled session_;
};

std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> found;
  for (const auto& [key, value] : object.items())
    found.push_back(key);
  return found;
}

} // namespace

TEST_F(Handler, InitializeCarriesEveryKindOfIdBack) {
  const std::pair<std::string, std::string> ids[] = {
      {"1", "1"},
      {"null", "null"},
      {R"({"z":1,"a":{"y":[],"b":"c"}})", R"({"a":{"b":"c","y":[]},"z":1})"},
      {R"("\u00e9\/\n")", "\"\xc3\xa9/\\n\""},
      {"1.50", "1.5"},
      {"100.0", "100.0"},
      {"1e20", "1e20"},
      {"-0.000001", "-1e-6"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& [in, out] : ids) {
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"initialize","params":{"x":1},"id":)" + in + "}"),
              R"({"jsonrpc":"2.0","id":)" + out + "," + initialize_result)
        << in;
  }
  EXPECT_EQ(answer(R"([1,"initialize",null,null])"),
            R"({"jsonrpc":"2.0","id":1,)" + initialize_result);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(Handler, OtherMethodsAreNotFound) {
  for (const std::string method : {"ping", "Initialize", "tools/List", "", "tools/call "}) {
    EXPECT_EQ(answer(R"({"id":7,"method":)" + platform::json::quote(method) + "}"),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: )" +
                  method + R"("}})");
  }
}

TEST_F(Handler, ToolsListFollowsTheSettings) {
  config_.tool_auth_modes = {{"write_file", ToolAuthMode::Disabled},
                             {"shell_exec", ToolAuthMode::PreAuthorized},
                             {"desktop_control", ToolAuthMode::Disabled}};
  const std::string reply = answer(R"({"id":"l","method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","id":"l","result":{"tools":[{"description":)"))
      << reply;
  const Value parsed = Value::parse(reply);
  ASSERT_EQ(keys(parsed.at("result")), std::vector<std::string>{"tools"});
  std::vector<std::string> names;
  for (const auto& entry : parsed.at("result").at("tools"))
    names.push_back(entry.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"screenshot", "get_screen_info", "read_file",
                                             "enable_tool", "disable_tool", "shell_exec"}));
}

TEST_F(Handler, CallWithoutAUsableNameFailsAsUnknownTool) {
  const std::string params[] = {"",
                                R"(,"params":null)",
                                R"(,"params":[1])",
                                R"(,"params":"x")",
                                R"(,"params":{"name":5,"arguments":{"path":"/"}})",
                                R"(,"params":{"arguments":{}})"};
  std::size_t emitted = 0;
  for (const auto& p : params) {
    EXPECT_EQ(answer(R"({"id":3,"method":"tools/call")" + p + "}"),
              call_reply("Error: Unknown tool: ", true))
        << p;
    auto event = app_.wait_for_event(emitted++);
    ASSERT_TRUE(event) << p;
    EXPECT_EQ(event->name, "tool-called");
    EXPECT_EQ(keys(event->payload),
              (std::vector<std::string>{"error", "ok", "summary", "tool", "ts"}));
    EXPECT_EQ(event->payload.at("error"), "Unknown tool: ");
    EXPECT_EQ(event->payload.at("ok"), false);
    EXPECT_EQ(event->payload.at("summary"), "");
    EXPECT_EQ(event->payload.at("tool"), "");
  }
}

TEST_F(Handler, CallRunsTheToolAndReportsIt) {
  config_.tool_auth_modes = {{"shell_exec", ToolAuthMode::PreAuthorized}};
  const std::string command = "printf '%s' \"$((6*7))\"; printf '\\001' >&2";
  EXPECT_EQ(
      answer(R"({"id":3,"method":"tools/call","params":{"name":"shell_exec","arguments":)" +
             write_compact(Value{{"command", command}}) + "}}"),
      call_reply("{\n  \"exit_code\": 0,\n  \"stderr\": \"\\u0001\",\n  \"stdout\": \"42\"\n}",
                 false));
  auto event = app_.wait_for_event(0);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "tool-called");
  EXPECT_EQ(keys(event->payload), (std::vector<std::string>{"ok", "summary", "tool", "ts"}));
  EXPECT_EQ(event->payload.at("ok"), true);
  EXPECT_EQ(event->payload.at("summary"), "$ " + command);
  EXPECT_EQ(event->payload.at("tool"), "shell_exec");
}

TEST_F(Handler, FailedToolAnswersAResultNotAnError) {
  EXPECT_EQ(answer(R"({"id":3,"method":"tools/call","params":{"name":"write_file"}})"),
            call_reply("Error: 'write_file' is not enabled for this session. Ask the AI to call "
                       "enable_tool first.",
                       true));
  const std::string reply =
      answer(R"({"id":3,"method":"tools/call","params":{"name":"read_file","arguments":)"
             R"({"path":"/nonexistent/corvane-test"}}})");
  EXPECT_TRUE(reply.starts_with(
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Error: read_file: )"))
      << reply;
  EXPECT_TRUE(reply.ends_with(R"(","type":"text"}],"isError":true}})")) << reply;
  const auto events = app_.payloads("tool-called");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("summary"), "wrote ?");
  EXPECT_EQ(events[1].at("summary"), "read /nonexistent/corvane-test");
  EXPECT_TRUE(events[1].at("error").get<std::string>().starts_with("read_file: "));
}

TEST_F(Handler, EnableToolEmitsBothEventsInOrder) {
  EXPECT_EQ(answer(R"({"id":3,"method":"tools/call","params":{"name":"enable_tool","arguments":)"
                   R"({"tool":"desktop_control"}}})"),
            call_reply("'desktop_control' has been enabled for this session.", false));
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "tool-enabled");
  EXPECT_EQ(events[1].name, "tool-called");
  EXPECT_EQ(events[1].payload.at("summary"), "enabled desktop_control");
  EXPECT_EQ(session_, SessionEnabled{"desktop_control"});
}

TEST_F(Handler, EventTimeIsUtcWithOffsetAndAWholeFractionGroup) {
  answer(R"({"id":3,"method":"tools/call","params":{"name":"nope"}})");
  auto event = app_.wait_for_event(0);
  ASSERT_TRUE(event);
  const std::string ts = event->payload.at("ts");
  EXPECT_TRUE(std::regex_match(
      ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << ts;
}

TEST(ActivitySummary, DescribesTheRequest) {
  const std::string x50(50, 'x');
  const std::string x30(30, 'y');
  const std::string e = "\xc3\xa9"; // two bytes
  const std::string ellipsis = "\xe2\x80\xa6";
  const struct {
    std::string tool;
    Value args;
    std::string summary;
  } cases[] = {
      {"read_file", {{"path", "/a\nb"}}, "read /a\nb"},
      {"read_file", Value::array({{{"path", "/a"}}}), "read ?"},
      {"read_file", {{"path", 5}}, "read ?"},
      {"write_file", {{"path", "~/x"}, {"content", "c"}}, "wrote ~/x"},
      {"write_file", nullptr, "wrote ?"},
      {"shell_exec", {{"command", x50}}, "$ " + x50},
      {"shell_exec", {{"command", x50 + "z"}}, "$ " + x50 + ellipsis},
      {"shell_exec",
       {{"command", std::string(49, 'x') + e}},
       "$ " + std::string(49, 'x') + ellipsis},
      {"shell_exec", {{"command", std::string(48, 'x') + e}}, "$ " + std::string(48, 'x') + e},
      {"shell_exec",
       {{"command", std::string(48, 'x') + e + "z"}},
       "$ " + std::string(48, 'x') + e + ellipsis},
      {"shell_exec",
       {{"command", std::string(48, 'x') + "\xe2\x82\xac"}},
       "$ " + std::string(48, 'x') + ellipsis},
      {"shell_exec", Value::object(), "$ ?"},
      {"keyboard_type", {{"text", x30}}, "typed \"" + x30 + "\""},
      {"keyboard_type", {{"text", x30 + "!"}}, "typed \"" + x30 + ellipsis + "\""},
      {"keyboard_type",
       {{"text", std::string(29, 'y') + e}},
       "typed \"" + std::string(29, 'y') + ellipsis + "\""},
      {"keyboard_type",
       {{"text", std::string(27, 'y') + "\xf0\x9f\x98\x80"}},
       "typed \"" + std::string(27, 'y') + ellipsis + "\""},
      {"keyboard_type", nullptr, "typed \"\""},
      {"mouse_move", {{"x", 12.9}, {"y", -3.2}}, "moved to (12, -3)"},
      {"mouse_move", {{"x", 1e10}}, "moved to (2147483647, 0)"},
      {"mouse_move", {{"x", "5"}, {"y", -1e10}}, "moved to (0, -2147483648)"},
      {"mouse_click", Value::object(), "left click"},
      {"mouse_click", {{"button", "Right side"}}, "Right side click"},
      {"mouse_click", {{"button", 3}}, "left click"},
      {"enable_tool", {{"tool", "shell_exec"}}, "enabled shell_exec"},
      {"enable_tool", nullptr, "enabled ?"},
      {"disable_tool", {{"tool", "x"}}, "disabled x"},
      {"disable_tool", {{"tool", false}}, "disabled ?"},
      {"screenshot", {{"screen", 1}}, "captured screen"},
      {"get_screen_info", nullptr, "queried screen info"},
      {"Screenshot", nullptr, ""},
      {"", {{"path", "/"}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(activity_summary(c.tool, c.args), c.summary)
        << c.tool << " " << write_compact(c.args);
}

TEST(UtcTime, FractionDigitsFollowTheInstant) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{2024y / March / 5} + 1h + 2min + 3s;
  const std::pair<sys_time<nanoseconds>, std::string> cases[] = {
      {base, "2024-03-05T01:02:03+00:00"},
      {base + 5ms, "2024-03-05T01:02:03.005+00:00"},
      {base + 120ms, "2024-03-05T01:02:03.120+00:00"},
      {base + 1500us, "2024-03-05T01:02:03.001500+00:00"},
      {base + 999999us, "2024-03-05T01:02:03.999999+00:00"},
      {base + 7ns, "2024-03-05T01:02:03.000000007+00:00"},
      {base + 123456789ns, "2024-03-05T01:02:03.123456789+00:00"},
      {sys_days{1970y / January / 1}, "1970-01-01T00:00:00+00:00"},
      {sys_days{1970y / January / 1} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
      {sys_days{2000y / February / 29} + 23h + 59min + 59s + 10ms, "2000-02-29T23:59:59.010+00:00"},
  };
  for (const auto& [instant, text] : cases)
    EXPECT_EQ(connection::format_utc(time_point_cast<system_clock::duration>(instant)), text);
}
