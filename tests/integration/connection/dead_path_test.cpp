// A relay connection whose path dies without a word, in a network namespace of the test's own:
// the loopback link goes down while the relay stand-in resets its end, so that the reset never
// arrives, as after a computer's sleep. TCP keepalive ends the dead connection as a read error
// and the task connects again once the path is back; an answer sent into the dead path ends it
// too; a quiet healthy connection outlives the probes. Each case waits on the kernel's own timers,
// for about half a minute to a minute.
#include "connection/relay_session.hpp"
#include "platform/file.hpp"
#include "platform/net/tcp_keepalive.hpp"
#include "platform/runtime.hpp"
#include "support/private_network.hpp"
#include "support/recording_app_handle.hpp"
#include "support/relay_standin.hpp"
#include "support/scratch_dir.hpp"
#include "support/stderr_capture.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::net::dead_path_limit;
using test_support::RelayStandIn;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

config::AppConfig test_config() {
  config::AppConfig config;
  config.device_id = "device-1";
  config.username = "tester";
  config.token = "token";
  config.plan = "free";
  config.tool_auth_modes.emplace("shell_exec", config::ToolAuthMode::PreAuthorized);
  return config;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One connection task on a runtime of its own, against one relay stand-in, all inside the
// test's network namespace.
class DeadPathTest : public ::testing::Test {
protected:
  DeadPathTest() : relay_(prepare()) {}

  static test_support::RelayOptions prepare() {
    test_support::install_test_ca();
    return {};
  }

  void SetUp() override {
    if (!network_.failure().empty())
      GTEST_SKIP() << network_.failure();
    auto [sender, receiver] = platform::make_stop_channel(runtime_.executor());
    stop_ = std::move(sender);
    runtime_.spawn([](std::string base, std::shared_ptr<test_support::RecordingAppHandle> app,
                      platform::StopReceiver receiver) -> platform::Task<void> {
      co_await connection::run_relay_connection(std::move(base), app, test_config(),
                                                std::move(receiver));
    }(relay_.wss_base(), app_, std::move(receiver)));
    ASSERT_TRUE(relay_.wait_for_connection(0));
    ASSERT_EQ(status(1), "connected");
  }

  std::string status(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    return app_->wait_for_status(n, timeout);
  }
  std::vector<std::string> statuses() const { return app_->status_words(); }

  // Whether the newest connection, the stand-in's accepted connection `n` (from 0), answers a
  // request.
  bool serves(std::size_t n) {
    const int id = static_cast<int>(n) + 1;
    relay_.send_text(
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", {}}}
            .dump());
    // The end of an earlier connection may come first.
    while (auto item = relay_.next_item()) {
      if (item->connection == n && item->kind == test_support::WsItem::Kind::Text)
        return nlohmann::json::parse(item->data)["id"] == id;
    }
    return false;
  }

  // The relay forgets the connection while the link is down, so its reset is lost. Nothing sent
  // earlier is retransmitted (and answered with a reset) once the link is back.
  [[nodiscard]] bool kill_path() {
    if (!network_.wait_for_all_acknowledged(10s))
      return false;
    network_.set_loopback_up(false);
    relay_.drop();
    return true;
  }

  test_support::PrivateNetwork network_; // first, so that every thread below starts inside it
  test_support::StderrCapture stderr_;
  RelayStandIn relay_;
  platform::Runtime runtime_;
  std::shared_ptr<test_support::RecordingAppHandle> app_ =
      std::make_shared<test_support::RecordingAppHandle>();
  std::optional<platform::StopSender> stop_; // held: the task runs until the fixture ends
};

TEST_F(DeadPathTest, DeadConnectionIsReplacedOnceThePathIsBack) {
  ASSERT_TRUE(serves(0));
  const long probes_before = network_.keepalive_probes_sent();

  ASSERT_TRUE(kill_path());
  network_.set_loopback_up(true);
  const auto path_back = Clock::now();

  // Nothing tells the app until a keepalive probe reaches the relay's system, which answers with
  // a reset.
  const auto again = relay_.wait_for_connection(1, 2min);
  ASSERT_TRUE(again) << "no new connection within 2 minutes of the path coming back\n"
                     << stderr_.text();
  std::printf("connected again %.1f s after the path came back\n",
              seconds_between(path_back, again->at));
  EXPECT_TRUE(serves(1));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected", "disconnected",
                                                  "connecting", "connected"}));
  EXPECT_THAT(stderr_.text(), HasSubstr("[ws] error: "));
  EXPECT_GT(network_.keepalive_probes_sent(), probes_before);
}

TEST_F(DeadPathTest, AnswerSentIntoADeadPathEndsTheConnection) {
  // The command says that it runs, then waits for the test's word, so that its answer leaves
  // only once the path is dead.
  test_support::ScratchDir dir("corvane-dead-path");
  const auto started_path = dir / "started", release_path = dir / "release";
  ASSERT_EQ(::mkfifo(started_path.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release_path.c_str(), 0600), 0);
  const platform::UniqueFd started(::open(started_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Open for reading and writing, the FIFO keeps what is written until the command reads it.
  const platform::UniqueFd release(::open(release_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(started.get(), 0);
  ASSERT_GE(release.get(), 0);
  const std::string command = "echo > '" + started_path.string() + "'; read line < '" +
                              release_path.string() + "'; echo \"$line\"";
  relay_.send_text(
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "shell_exec"}, {"arguments", {{"command", command}}}}}}
          .dump());
  pollfd running{started.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&running, 1, 10'000), 1) << "the command did not start";

  ASSERT_TRUE(kill_path());
  ASSERT_EQ(::write(release.get(), "answered\n", 9), 9);
  const auto answered = Clock::now();

  // The answer is never acknowledged, and keepalive does not probe while data is unacknowledged:
  // the user timeout ends the connection.
  ASSERT_EQ(status(2, dead_path_limit + 30s), "disconnected") << stderr_.text();
  std::printf("the answer's connection ended %.1f s after the answer\n",
              seconds_between(answered, Clock::now()));
  EXPECT_THAT(stderr_.text(), HasSubstr("[ws] error: "));

  network_.set_loopback_up(true);
  ASSERT_TRUE(relay_.wait_for_connection(1, 2min)) << stderr_.text();
  EXPECT_TRUE(serves(1));
}

TEST_F(DeadPathTest, QuietHealthyConnectionOutlastsTheProbes) {
  ASSERT_TRUE(serves(0));
  const long probes_before = network_.keepalive_probes_sent();
  const auto quiet_since = Clock::now();

  // Unanswered probes would end the connection dead_path_limit after the last traffic; the
  // stand-in's system answers them.
  EXPECT_EQ(status(2, dead_path_limit + 5s), "<none>") << stderr_.text();
  const long probes = network_.keepalive_probes_sent() - probes_before;
  std::printf("%ld probes answered in %.1f s of silence\n", probes,
              seconds_between(quiet_since, Clock::now()));
  EXPECT_GE(probes, 1);
  EXPECT_TRUE(serves(0));
  EXPECT_EQ(relay_.accepted_count(), 1u);
  EXPECT_THAT(stderr_.text(), testing::Not(HasSubstr("[ws]")));
}

} // namespace
