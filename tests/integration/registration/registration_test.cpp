// Registration against the relay stand-in on the compiled-in address (https://localhost:PORT in
// the test build), with the real settings file under a temporary HOME.
#include "command_harness.hpp"
#include "config/app_config.hpp"
#include "config/relay.hpp"
#include "lib/registration.hpp"
#include "support/relay_standin.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using config::AppConfig;
using config::ToolAuthMode;
using platform::json::Value;
using test_support::HttpReply;
using test_support::RelayStandIn;
using test_support::WsItem;

namespace {

const std::string register_url = std::string(config::relay_https_base) + "/auth/register";
constexpr std::uint16_t relay_port = test_support::app_relay_port;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

AppConfig earlier_record() {
  AppConfig record;
  record.device_id = "11111111-2222-4333-8444-555555555555";
  record.username = "old-user";
  record.token = "old-token";
  record.plan = "free";
  record.tool_auth_modes.insert_or_assign("write_file", ToolAuthMode::PreAuthorized);
  return record;
}

class Registration : public CommandHarness {
protected:
  static void SetUpTestSuite() { test_support::install_test_ca(); }

  void TearDown() override {
    // Closing the stop channel ends the running connection task before the runtime goes.
    {
      std::lock_guard lock(state_.shutdown_mutex);
      state_.shutdown_tx.reset();
    }
    if (relay_ && relay_->accepted_count() > 0)
      wait_for_end_of(relay_->accepted_count() - 1);
    CommandHarness::TearDown();
  }

  RelayStandIn& start_relay(
      test_support::ServerCertificate certificate = test_support::ServerCertificate::Trusted) {
    relay_.emplace(test_support::RelayOptions{relay_port, certificate});
    return *relay_;
  }

  // The first Close frame or end of the given connection, skipping other items.
  std::optional<WsItem> wait_for_end_of(std::size_t connection) {
    while (auto item = relay_->next_item()) {
      if (item->connection == connection &&
          (item->kind == WsItem::Kind::Close || item->kind == WsItem::Kind::Ended))
        return item;
    }
    return std::nullopt;
  }

  // Registers through the page command and checks the answer against memory and the file.
  Value register_successfully() {
    const CommandAnswer answer = call("register_device");
    EXPECT_TRUE(answer.resolved) << answer.value.dump();
    return answer.value;
  }

  bool has_sender() {
    std::lock_guard lock(state_.shutdown_mutex);
    return state_.shutdown_tx.has_value();
  }

  std::optional<RelayStandIn> relay_;
};

TEST_F(Registration, FirstRegistrationSavesTheRecordAndConnectsWithTheNewToken) {
  auto& relay = start_relay();
  EXPECT_FALSE(has_sender());

  const Value answer = register_successfully();
  ASSERT_TRUE(answer.is_object());
  const std::string device_id = answer.value("device_id", "");
  EXPECT_TRUE(std::regex_match(
      device_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << device_id;
  EXPECT_EQ(answer, Value({{"device_id", device_id},
                           {"username", "test-user"},
                           {"token", "test-token"},
                           {"plan", "free"},
                           {"tool_auth_modes", Value::object()},
                           {"enabled_tools", Value::array()}}));

  // The request: a compact body naming the device, and no header beyond the three we need.
  const auto request = relay.wait_for_http_request(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/auth/register");
  EXPECT_EQ(request->body, R"({"deviceId":")" + device_id + R"("})");
  std::vector<std::string> names;
  for (const auto& [name, value] : request->headers) {
    names.push_back(lower(name));
    if (names.back() == "content-type") {
      EXPECT_EQ(value, "application/json");
    } else if (names.back() == "host") {
      EXPECT_EQ(value, "localhost:" + std::to_string(relay_port));
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));

  // Memory and file hold the record; the file keeps the token only in protected form.
  ASSERT_EQ(held_config(), AppConfig::load().value());
  EXPECT_EQ(held_config()->device_id, device_id);
  EXPECT_EQ(read_text(settings_path()).find("test-token"), std::string::npos);

  const auto connection = relay.wait_for_connection(0);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->token, "test-token");
  EXPECT_TRUE(has_sender());
}

TEST_F(Registration, ReRegistrationReplacesRecordAndConnection) {
  auto& relay = start_relay();
  const Value first = register_successfully();
  ASSERT_TRUE(relay.wait_for_connection(0));
  EXPECT_TRUE(
      call("set_tool_auth_mode", {{"tool", "write_file"}, {"mode", "pre_authorized"}}).resolved);

  relay.queue_register_reply({200, R"({"plan":"pro","username":"u2","token":"second-token"})"});
  const Value second = register_successfully();
  EXPECT_NE(second["device_id"], first["device_id"]);
  EXPECT_EQ(second["token"], "second-token");
  EXPECT_EQ(second["tool_auth_modes"], Value::object());
  EXPECT_EQ(second["enabled_tools"], Value::array());
  ASSERT_EQ(held_config(), AppConfig::load().value());
  EXPECT_TRUE(held_config()->tool_auth_modes.empty());

  const auto closed = wait_for_end_of(0);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WsItem::Kind::Close);
  const auto replacement = relay.wait_for_connection(1);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->token, "second-token");
}

TEST_F(Registration, FailedRepliesAnswerTheirTextAndChangeNothing) {
  auto& relay = start_relay();
  register_successfully();
  ASSERT_TRUE(relay.wait_for_connection(0));
  const auto record_before = held_config();
  const std::string file_before = read_text(settings_path());

  struct Case {
    HttpReply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{404, "no such route", "text/plain"},
       "HTTP status client error (404 Not Found) for url (" + register_url + ")"},
      {{503, "later", "text/plain", {100}},
       "HTTP status server error (503 Service Unavailable) for url (" + register_url + ")"},
      {{429, "{}"},
       "HTTP status client error (429 Too Many Requests) for url (" + register_url + ")"},
      {{500, "boom", "text/plain"},
       "HTTP status server error (500 Internal Server Error) for url (" + register_url + ")"},
      {{599, ""},
       "HTTP status server error (599 <unknown status code>) for url (" + register_url + ")"},
      {{204, ""}, "error decoding response body"},
      {{200, R"({"token":"t","username":"u"})"}, "error decoding response body"},
      {{200, R"({"token":"t","token":"t","username":"u","plan":"p"})"},
       "error decoding response body"},
      {{200, "not json", "text/plain"}, "error decoding response body"},
      {{200, std::string(R"({"token":"t","username":"u","plan":"p"})") + '\0' + "junk"},
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    relay.queue_register_reply(c.reply);
    const CommandAnswer answer = call("register_device");
    EXPECT_FALSE(answer.resolved) << c.reply.status;
    EXPECT_EQ(answer.value, Value(c.text)) << c.reply.status;
  }

  EXPECT_EQ(held_config(), record_before);
  EXPECT_EQ(read_text(settings_path()), file_before);
  EXPECT_EQ(relay.accepted_count(), 1u);
  // The first task still serves requests.
  EXPECT_TRUE(relay.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
}

TEST_F(Registration, InterimRepliesAreSkippedForTheFinalOne) {
  auto& relay = start_relay();
  relay.queue_register_reply({200,
                              R"({"token":"hinted-token","username":"u3","plan":"team"})",
                              "application/json",
                              {100, 103}});
  const Value answer = register_successfully();
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["username"], "u3");
  EXPECT_EQ(answer["plan"], "team");
  const auto connection = relay.wait_for_connection(0);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->token, "hinted-token");
}

TEST_F(Registration, AnUnreachableOrUncheckedRelayIsASendingError) {
  const std::string text = "error sending request for url (" + register_url + ")";
  {
    // Nothing listens on the port.
    const CommandAnswer answer = call("register_device");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, Value(text));
  }
  for (auto certificate :
       {test_support::ServerCertificate::Untrusted, test_support::ServerCertificate::WrongHost}) {
    start_relay(certificate);
    const CommandAnswer answer = call("register_device");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, Value(text));
    EXPECT_TRUE(relay_->http_requests().empty());
    relay_.reset();
  }
  EXPECT_FALSE(held_config().has_value());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_FALSE(has_sender());
}

TEST_F(Registration, AFailedSaveKeepsTheNewRecordInMemoryAndTheOldTaskRunning) {
  auto& relay = start_relay();
  register_successfully();
  ASSERT_TRUE(relay.wait_for_connection(0));

  // A regular file where the settings folder belongs makes every save fail.
  std::filesystem::remove_all(home_ / ".corvane");
  std::ofstream(home_ / ".corvane") << "in the way";
  relay.queue_register_reply({200, R"({"token":"second-token","username":"u2","plan":"pro"})"});
  const CommandAnswer answer = call("register_device");

  const auto held = held_config();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->token, "second-token");
  const auto save_error = held->save();
  ASSERT_FALSE(save_error.ok());
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, Value(save_error.error()));
  EXPECT_EQ(answer.value.get<std::string>().find("second-token"), std::string::npos);

  EXPECT_TRUE(relay.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(relay.accepted_count(), 1u);
  for (const auto& item : relay.pending_items())
    EXPECT_NE(item.kind, WsItem::Kind::Close);
}

// Runs the start-up task with the loaded settings and reports when it has ended.
std::future<void> spawn_startup_task(std::shared_ptr<connection::AppHandle> app,
                                     lib::AppState& state, AppConfig loaded) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  platform::Runtime::current().spawn(
      [](std::shared_ptr<connection::AppHandle> app, lib::AppState& state, AppConfig loaded,
         std::shared_ptr<std::promise<void>> done) -> platform::Task<void> {
        co_await lib::startup_connection_task(std::move(app), state, std::move(loaded));
        done->set_value();
      }(std::move(app), state, std::move(loaded), std::move(done)));
  return ended;
}

TEST_F(Registration, TheStartupTaskWaitsHalfASecondThenConnectsWithTheLoadedSettings) {
  auto& relay = start_relay();
  {
    std::lock_guard lock(state_.config_mutex);
    state_.config = earlier_record();
  }
  const auto started = test_support::StandInClock::now();
  auto ended = spawn_startup_task(app_, state_, earlier_record());

  const auto connection = relay.wait_for_connection(0);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->token, "old-token");
  EXPECT_GE(relay.upgrade_requests().at(0).at - started, std::chrono::milliseconds(500));
  EXPECT_TRUE(has_sender());
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(Registration, ARegistrationDuringTheStartupDelayLeavesOnlyTheNewerTask) {
  auto& relay = start_relay();
  {
    std::lock_guard lock(state_.config_mutex);
    state_.config = earlier_record();
  }
  const auto started = test_support::StandInClock::now();
  auto ended = spawn_startup_task(app_, state_, earlier_record());
  register_successfully();
  ASSERT_LT(test_support::StandInClock::now() - started, std::chrono::milliseconds(500))
      << "the registration must complete within the start-up delay";

  // The start-up task ends once its delay is over, without connecting.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto connection = relay.wait_for_connection(0);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->token, "test-token");
  EXPECT_EQ(relay.upgrade_requests().size(), 1u);
  EXPECT_TRUE(relay.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
}

} // namespace
