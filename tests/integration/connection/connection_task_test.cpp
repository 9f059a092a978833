// The connection task against the TLS relay stand-in: statuses, serving, pings, reconnection,
// stop, refused certificates, and what reaches standard error.
#include "connection/relay_session.hpp"
#include "connection/task.hpp"
#include "platform/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/relay_standin.hpp"
#include "support/stderr_capture.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::RelayStandIn;
using test_support::WsItem;
using Clock = std::chrono::steady_clock;

// Needs percent-encoding in the address: a space, a slash, a plus and a two-byte character.
const std::string token = "tok en/+\xC3\xA9";
const std::string encoded_token = "tok%20en%2F%2B%C3%A9";

config::AppConfig test_config() {
  config::AppConfig config;
  config.device_id = "device-1";
  config.username = "tester";
  config.token = token;
  config.plan = "free";
  return config;
}

// One connection task on a runtime of its own, against one relay stand-in.
class ConnectionTaskTest : public ::testing::Test {
protected:
  explicit ConnectionTaskTest(test_support::RelayOptions options = {}) : relay_(prepare(options)) {}

  static test_support::RelayOptions prepare(test_support::RelayOptions options) {
    test_support::install_test_ca();
    return options;
  }

  enum class Stop { Later, BeforeStart };

  void start(Stop when = Stop::Later, connection::Connector connector = {}) {
    auto [sender, receiver] = platform::make_stop_channel(runtime_.executor());
    if (when == Stop::BeforeStart)
      sender.try_send();
    stop_ = std::move(sender);
    // The task may outlive the test body (until the runtime stops), so it owns its promise.
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    runtime_.spawn([](std::string base, std::shared_ptr<test_support::RecordingAppHandle> app,
                      platform::StopReceiver receiver, std::shared_ptr<std::promise<void>> ended,
                      connection::Connector connector) -> platform::Task<void> {
      co_await connection::run_relay_connection(std::move(base), app, test_config(),
                                                std::move(receiver), {}, std::move(connector));
      ended->set_value();
    }(relay_.wss_base(), app_, std::move(receiver), std::move(ended), std::move(connector)));
  }

  bool ended_within(std::chrono::milliseconds timeout) {
    return ended_.wait_for(timeout) == std::future_status::ready;
  }

  std::vector<std::string> statuses() const { return app_->status_words(); }
  std::string status(std::size_t n) const { return app_->wait_for_status(n); }

  // Skips items up to the next one of `kind`; nullopt on timeout.
  std::optional<WsItem> next_item_of(WsItem::Kind kind) {
    for (;;) {
      auto item = relay_.next_item();
      if (!item || item->kind == kind)
        return item;
    }
  }

  test_support::StderrCapture stderr_;
  RelayStandIn relay_;
  platform::Runtime runtime_;
  std::shared_ptr<test_support::RecordingAppHandle> app_ =
      std::make_shared<test_support::RecordingAppHandle>();
  std::optional<platform::StopSender> stop_;
  std::future<void> ended_;
  const std::chrono::milliseconds close_limit_ = connection::close_time_limit;
};

TEST_F(ConnectionTaskTest, ReportsStatusesAndServesRequests) {
  start();
  auto connection = relay_.wait_for_connection(0);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->raw_token, encoded_token);
  EXPECT_EQ(connection->token, token);
  EXPECT_EQ(connection->target, "/ws?token=" + encoded_token);
  for (const auto& [name, value] : connection->headers) {
    EXPECT_NE(name, "Sec-WebSocket-Protocol");
    EXPECT_NE(name, "User-Agent");
  }
  EXPECT_EQ(status(1), "connected");

  auto answer = relay_.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(answer);
  auto reply = nlohmann::json::parse(*answer);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_TRUE(reply["result"].contains("protocolVersion")) << *answer;

  const auto file = std::filesystem::temp_directory_path() /
                    ("corvane-connection-test-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "file body";
  answer = relay_.request(
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", "call-2"},
                     {"method", "tools/call"},
                     {"params", {{"name", "read_file"}, {"arguments", {{"path", file.string()}}}}}}
          .dump());
  std::filesystem::remove(file);
  ASSERT_TRUE(answer);
  reply = nlohmann::json::parse(*answer);
  EXPECT_EQ(reply["id"], "call-2");
  EXPECT_EQ(reply["result"]["content"][0]["text"], "file body") << *answer;
  EXPECT_EQ(reply["result"]["isError"], false);

  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(app_->tooltips(), (std::vector<std::string>{"Corvane \u2014 Connecting\u2026",
                                                        "Corvane \u2014 Connected"}));
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(ConnectionTaskTest, AnswersPingsWithTheSamePayload) {
  start();
  ASSERT_TRUE(relay_.wait_for_connection(0));
  for (const std::string& payload : std::vector<std::string>{"", "p1", std::string(125, 'x')}) {
    relay_.send_ping(payload);
    auto pong = relay_.next_item();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, WsItem::Kind::Pong);
    EXPECT_EQ(pong->data, payload);
  }
}

TEST_F(ConnectionTaskTest, DropsWhatIsNotARequestAndKeepsTheConnection) {
  start();
  ASSERT_TRUE(relay_.wait_for_connection(0));
  relay_.send_text("not json");
  relay_.send_text(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  relay_.send_text("[1,2]");
  relay_.send_binary(R"({"jsonrpc":"2.0","id":7,"method":"initialize"})");
  relay_.send_pong("unasked");
  auto answer = relay_.request(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(*answer)["id"], 8) << "only the request is answered";
  EXPECT_TRUE(relay_.pending_items().empty());
  EXPECT_EQ(relay_.accepted_count(), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(stderr_.text(), "");
}

// Each way a connection can end from the relay's side, and whether it writes the error line.
struct LostConnection {
  const char* name;
  void (*end)(RelayStandIn&);
  bool error_line;
};

const LostConnection lost_connections[] = {
    {"invalid UTF-8", [](RelayStandIn& relay) { relay.send_text("\xC3\x28 bad"); }, true},
    {"close frame", [](RelayStandIn& relay) { relay.close(); }, false},
    {"TCP reset", [](RelayStandIn& relay) { relay.drop(); }, true},
};

TEST_F(ConnectionTaskTest, ReconnectsOneSecondAfterALostConnection) {
  start();
  for (std::size_t i = 0; i < std::size(lost_connections); ++i) {
    const auto& lost = lost_connections[i];
    SCOPED_TRACE(lost.name);
    ASSERT_TRUE(relay_.wait_for_connection(i));
    ASSERT_EQ(status(3 * i + 1), "connected");
    const auto before = stderr_.text();
    const auto ended_at = Clock::now();
    lost.end(relay_);
    EXPECT_EQ(status(3 * i + 2), "disconnected");
    auto next = relay_.wait_for_connection(i + 1, 5s);
    ASSERT_TRUE(next);
    EXPECT_GE(next->at - ended_at, 1s);
    EXPECT_LT(next->at - ended_at, 2s);
    const auto line = stderr_.text().substr(before.size());
    if (lost.error_line) {
      EXPECT_TRUE(line.starts_with("[ws] error: ")) << line;
      EXPECT_TRUE(line.ends_with("\n")) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    } else {
      EXPECT_EQ(line, "");
    }
  }
  // The invalid text made the client close with "invalid frame payload data".
  std::vector<WsItem> closes;
  for (auto& item : relay_.pending_items())
    if (item.kind == WsItem::Kind::Close && item.connection == 0)
      closes.push_back(item);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].close_code, 1007);
  EXPECT_EQ(stderr_.text().find("tok"), std::string::npos);
}

// A relay (or a proxy) that never finishes the closing handshake: it sends what ends the session,
// then reads nothing more and keeps TCP open. The app's end of TLS and TCP is bounded, so the
// session still ends: "disconnected", then a new attempt after the backoff.
TEST_F(ConnectionTaskTest, APeerThatGoesSilentWhileClosingStillEndsTheSession) {
  struct Case {
    const char* name;
    void (*end)(RelayStandIn&);
    const char* error_line; // the start of the line, or "" for none
  };
  const Case cases[] = {
      {"close frame", [](RelayStandIn& relay) { relay.close_and_go_silent(); }, ""},
      {"invalid UTF-8", [](RelayStandIn& relay) { relay.send_text_and_go_silent("\xC3\x28 bad"); },
       "[ws] error: "},
  };
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(relay_.wait_for_connection(i));
    ASSERT_EQ(status(3 * i + 1), "connected");
    const auto before = stderr_.text();
    const auto ended_at = Clock::now();
    cases[i].end(relay_);
    ASSERT_EQ(status(3 * i + 2), "disconnected");
    EXPECT_LT(Clock::now() - ended_at, close_limit_ + 2s);
    ASSERT_TRUE(relay_.wait_for_connection(i + 1, 5s));
    const auto line = stderr_.text().substr(before.size());
    if (*cases[i].error_line) {
      EXPECT_TRUE(line.starts_with(cases[i].error_line)) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    } else {
      EXPECT_EQ(line, "");
    }
  }
  ASSERT_EQ(status(3 * std::size(cases) + 1), "connected");
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting",
                                      "connected", "disconnected", "connecting", "connected"}));
}

TEST_F(ConnectionTaskTest, AnAttemptThatThrowsIsAFailedAttempt) {
  auto attempts = std::make_shared<int>(0);
  start(Stop::Later,
        [attempts](std::string address, std::chrono::milliseconds limit,
                   std::chrono::milliseconds close_limit)
            -> platform::Task<platform::Result<platform::net::WebSocket>> {
          if (++*attempts == 1)
            throw std::runtime_error("no thread for the resolver");
          co_return co_await platform::net::WebSocket::connect(std::move(address), limit,
                                                               close_limit);
        });
  ASSERT_TRUE(relay_.wait_for_connection(0, 5s));
  ASSERT_EQ(status(3), "connected");
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"connecting", "disconnected", "connecting", "connected"}));
  EXPECT_EQ(stderr_.text(), "[ws] connection failed: no thread for the resolver\n");
}

TEST_F(ConnectionTaskTest, RetriesARefusedUpgradeWithDoublingDelays) {
  relay_.refuse_upgrades(401);
  start();
  auto first = relay_.wait_for_upgrade_request(0);
  auto second = relay_.wait_for_upgrade_request(1, 5s);
  auto third = relay_.wait_for_upgrade_request(2, 5s);
  ASSERT_TRUE(first && second && third);
  EXPECT_GE(second->at - first->at, 1s);
  EXPECT_LT(second->at - first->at, 2s);
  EXPECT_GE(third->at - second->at, 2s);
  EXPECT_LT(third->at - second->at, 3s);
  EXPECT_EQ(relay_.accepted_count(), 0u);

  ASSERT_EQ(status(5), "disconnected");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "disconnected", "connecting",
                                                  "disconnected", "connecting", "disconnected"}));
  const auto errors = stderr_.text();
  EXPECT_TRUE(errors.starts_with("[ws] connection failed: ")) << errors;
  EXPECT_NE(errors.find("401"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("tok"), std::string::npos) << errors;
  EXPECT_EQ(app_->wait_for_tooltip(5), "Corvane \u2014 Disconnected");
}

TEST_F(ConnectionTaskTest, StopWhileConnectedSendsCloseAndEnds) {
  start();
  ASSERT_TRUE(relay_.wait_for_connection(0));
  ASSERT_EQ(status(1), "connected");
  stop_->try_send();
  auto close = next_item_of(WsItem::Kind::Close);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code, 0) << "a Close frame without status code";
  ASSERT_TRUE(ended_within(10s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(app_->tooltips().back(), "Corvane \u2014 Disconnected");
  EXPECT_EQ(relay_.upgrade_requests().size(), 1u);
}

TEST_F(ConnectionTaskTest, DroppingTheSenderStopsLikeAMessage) {
  start();
  ASSERT_TRUE(relay_.wait_for_connection(0));
  ASSERT_EQ(status(1), "connected");
  stop_.reset();
  ASSERT_TRUE(next_item_of(WsItem::Kind::Close));
  ASSERT_TRUE(ended_within(10s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

TEST_F(ConnectionTaskTest, StopDuringTheBackoffEndsWithNoStatus) {
  relay_.refuse_upgrades(503);
  start();
  ASSERT_TRUE(relay_.wait_for_upgrade_request(1, 5s));
  ASSERT_EQ(status(3), "disconnected");
  const auto stopped_at = Clock::now();
  stop_->try_send();
  ASSERT_TRUE(ended_within(10s));
  EXPECT_LT(Clock::now() - stopped_at, 1s) << "the 2 s delay is cut short";
  EXPECT_EQ(statuses().size(), 4u);
  EXPECT_EQ(relay_.upgrade_requests().size(), 2u);
}

TEST_F(ConnectionTaskTest, StopDuringTheAttemptTakesEffectAfterIt) {
  // Sent before the task starts, the signal waits in the channel through the first attempt.
  start(Stop::BeforeStart);
  ASSERT_TRUE(ended_within(10s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  ASSERT_TRUE(relay_.wait_for_connection(0));
  EXPECT_TRUE(next_item_of(WsItem::Kind::Close));
}

struct RefusedCertificateTest : ConnectionTaskTest,
                                ::testing::WithParamInterface<test_support::ServerCertificate> {
  RefusedCertificateTest() : ConnectionTaskTest({0, GetParam()}) {}
};

TEST_P(RefusedCertificateTest, NeverConnects) {
  start();
  ASSERT_EQ(status(1), "disconnected");
  stop_->try_send();
  ASSERT_TRUE(ended_within(10s));
  EXPECT_EQ(relay_.upgrade_requests().size(), 0u);
  const auto errors = stderr_.text();
  EXPECT_TRUE(errors.starts_with("[ws] connection failed: ")) << errors;
  EXPECT_NE(errors.find("certificate verify failed"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Certificates, RefusedCertificateTest,
                         ::testing::Values(test_support::ServerCertificate::Untrusted,
                                           test_support::ServerCertificate::WrongHost));

} // namespace
