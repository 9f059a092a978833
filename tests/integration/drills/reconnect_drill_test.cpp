// Reliability drills for the connection task against real TLS peers on loopback: hundreds of
// connections lost in every way, each followed by a reconnection on schedule and a correct
// answer; open descriptors and resident memory across the cycles; a stop in every state.
#include "connection/relay_session.hpp"
#include "platform/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/relay_standin.hpp"
#include "support/stderr_capture.hpp"
#include "switchboard.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::RelayStandIn;
using test_support::WsItem;
using Clock = std::chrono::steady_clock;

// One backoff millisecond lasts this long in the cycle drills: 1 s becomes 10 ms, the 30 s cap
// 300 ms, so that hundreds of reconnections fit in seconds.
constexpr std::chrono::nanoseconds drill_backoff_unit = 10us;
// Each cycle loses one connection and waits for the next one. The descriptor and memory baselines
// are taken when cycle + 1 equals warm_up_cycles, that is at the end of cycle 19, so start-up
// allocations don't count as growth.
constexpr int cycles = 200;
constexpr int warm_up_cycles = 20;
// Descriptors that may still be closing from the last connection when a figure is taken.
constexpr long fd_slack = 4;
// Growth of resident memory that the stand-ins' own records explain; a connection kept alive by
// mistake (TLS stream, buffers) would cost more than this over the cycles.
// Sanitizers keep shadow memory and freed blocks of their own, so the bound holds only without
// them.
constexpr long resident_slack_kib = 4096;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under these sanitizers only the resident-memory check is skipped; the descriptor check still
// runs.
constexpr bool resident_memory_meaningful = false;
#else
constexpr bool resident_memory_meaningful = true;
#endif

// The listing may include the descriptor the iterator itself holds open. Both figures being
// compared count it the same way, so it cancels out.
long open_fds() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// statm gives sizes in pages, the total first and the resident set second. For example, 3000
// resident pages of 4096 bytes give 3000 × 4 = 12000 KiB. If the file can't be read, both values
// stay 0.
long resident_kib() {
  long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Every task the drills start uses this config. shell_exec, the only tool the drills call through
// tools/call, is the one given an auth mode.
config::AppConfig drill_config() {
  config::AppConfig config;
  config.device_id = "drill-device";
  config.username = "drill";
  config.token = "drill-token";
  config.plan = "free";
  config.tool_auth_modes.emplace("shell_exec", config::ToolAuthMode::PreAuthorized);
  return config;
}

// The answer echoes id. VanishMidRequest uses negative ids so they never clash with the initialize
// ids 0 to 199 of the same drill.
std::string shell_request(int id, const std::string& command) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", "shell_exec"}, {"arguments", {{"command", command}}}}}}
      .dump();
}

// The drills check that its answer carries the same id and a protocolVersion in result.
std::string initialize_request(int id) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", {}}}
      .dump();
}

// The backoff delays the task asked for, in order; each is waited `unit` per millisecond.
class DelayLog {
public:
  // The returned function logs each delay the task asks for and turns it into a real wait of unit
  // per millisecond; for example, 1000 ms with the 10 µs unit waits 10 ms. It captures this, so
  // the log must outlive the task.
  connection::BackoffWait wait(std::chrono::nanoseconds unit) {
    return [this, unit](std::uint64_t delay_ms) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay_ms);
      return unit * static_cast<std::int64_t>(delay_ms);
    };
  }
  // The task's thread appends while the test reads, hence the lock. The log is emptied so that
  // each take sees only newer delays.
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(delays_, {});
  }

private:
  std::mutex mutex_;
  std::vector<std::uint64_t> delays_;
};

// Handle on one connection task: the recording app that collects its status words, the stop
// sender, and a future that becomes ready once run_relay_connection has returned.
struct RunningTask {
  std::shared_ptr<test_support::RecordingAppHandle> app;
  std::optional<platform::StopSender> stop;
  std::future<void> ended;

  bool ended_within(std::chrono::milliseconds timeout) {
    return ended.wait_for(timeout) == std::future_status::ready;
  }
  // The drills read index 0 as the first word, connecting, and index 1 as the outcome of the first
  // attempt.
  std::string status(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    return app->wait_for_status(n, timeout);
  }
  std::vector<std::string> statuses() const { return app->status_words(); }
};

// The app reaches the relay stand-ins through a switchboard, which sends each connection to the
// main stand-in unless a drill has queued another route for it.
class ReconnectDrill : public ::testing::Test {
protected:
  // Every upgrade sent to refusing_ is answered with HTTP 503, so a route to it makes a
  // reconnection attempt fail after TLS has succeeded.
  ReconnectDrill() { refusing_.refuse_upgrades(503); }

  static test_support::RelayOptions trusting(test_support::ServerCertificate certificate) {
    test_support::install_test_ca();
    return {0, certificate};
  }

  std::string switchboard_base() const {
    return "wss://localhost:" + std::to_string(switchboard_.port());
  }

  // start spawns run_relay_connection on the runtime and returns at once. The promise is shared
  // with the coroutine so that the future is set only after the task has returned.
  RunningTask start(connection::BackoffWait backoff_wait = {}) {
    auto [sender, receiver] = platform::make_stop_channel(runtime_.executor());
    auto ended = std::make_shared<std::promise<void>>();
    RunningTask task{std::make_shared<test_support::RecordingAppHandle>(), std::move(sender),
                     ended->get_future()};
    runtime_.spawn([](std::string base, std::shared_ptr<connection::AppHandle> app,
                      platform::StopReceiver receiver, connection::BackoffWait backoff_wait,
                      std::shared_ptr<std::promise<void>> ended) -> platform::Task<void> {
      co_await connection::run_relay_connection(std::move(base), std::move(app), drill_config(),
                                                std::move(receiver), std::move(backoff_wait));
      ended->set_value();
    }(switchboard_base(), task.app, std::move(receiver), std::move(backoff_wait), ended));
    return task;
  }

  // The next item of accepted connection `connection` of the main stand-in and of `kind`,
  // skipping everything else; nullopt on timeout.
  std::optional<WsItem> next_item_of(std::size_t connection, WsItem::Kind kind) {
    // Items from older connections or of other kinds are dropped, not kept. The remaining time is
    // recomputed on every pass, so the whole search ends within 10 s.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto item = relay_.next_item(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (item && item->connection == connection && item->kind == kind)
        return item;
    }
    return std::nullopt;
  }

  // Sends a request on the newest connection and returns the answer that comes back on it.
  std::optional<nlohmann::json> answer(std::size_t connection, const std::string& request) {
    // send_text goes to the newest connection, so the caller must pass that connection's number
    // for the reply to be found. parse throws if the text is not JSON.
    relay_.send_text(request);
    auto text = next_item_of(connection, WsItem::Kind::Text);
    if (!text)
      return std::nullopt;
    return nlohmann::json::parse(text->data);
  }

  test_support::StderrCapture stderr_;
  RelayStandIn relay_{trusting(test_support::ServerCertificate::Trusted)};
  RelayStandIn refusing_{trusting(test_support::ServerCertificate::Trusted)};
  RelayStandIn wrong_host_{trusting(test_support::ServerCertificate::WrongHost)};
  // Must come after relay_, whose port it forwards to by default.
  drills::Switchboard switchboard_{relay_.port()};
  DelayLog delays_;
  platform::Runtime runtime_;
};

// --- Lost connections, again and again ----------------------------------------------------------

enum class Loss {
  CloseFrame,
  TcpReset,
  InvalidUtf8,
  VanishMidRequest,
  RefusedUpgrade,
  WrongHostCertificate,
  DropDuringTlsHandshake,
};

struct LossCase {
  Loss loss;
  const char* name;
  const char* line;    // what each cycle writes to standard error, or "" for nothing
  bool failed_attempt; // whether the first reconnection attempt fails
};

// line is the prefix every standard-error line must start with; CloseFrame expects no lines at
// all. The failed_attempt cases route the next connection to a failing peer, which adds a second
// delay and an extra disconnected/connecting pair to each cycle.
const LossCase loss_cases[] = {
    {Loss::CloseFrame, "CloseFrame", "", false},
    {Loss::TcpReset, "TcpReset", "[ws] error: ", false},
    {Loss::InvalidUtf8, "InvalidUtf8", "[ws] error: ", false},
    {Loss::VanishMidRequest, "VanishMidRequest", "[ws] error: ", false},
    {Loss::RefusedUpgrade, "RefusedUpgrade", "[ws] connection failed: ", true},
    {Loss::WrongHostCertificate, "WrongHostCertificate", "[ws] connection failed: ", true},
    {Loss::DropDuringTlsHandshake, "DropDuringTlsHandshake", "[ws] connection failed: ", true},
};

// gtest prints the case by its name in failure messages instead of dumping its bytes.
void PrintTo(const LossCase& loss, std::ostream* out) {
  *out << loss.name;
}

struct LostConnectionDrill : ReconnectDrill, ::testing::WithParamInterface<LossCase> {
  // Ends the newest connection the way the case says; a failing route makes the next attempt
  // fail before the one after it gets through.
  void lose(int cycle) {
    switch (GetParam().loss) {
    case Loss::CloseFrame:
      relay_.close();
      break;
    case Loss::TcpReset:
      relay_.drop();
      break;
    case Loss::InvalidUtf8:
      // The frame goes out as text although its bytes aren't valid UTF-8. According to the table,
      // the task then writes a "[ws] error: " line.
      relay_.send_text("\xC3\x28 not UTF-8");
      break;
    case Loss::VanishMidRequest:
      // The relay goes while the command runs; its answer has nowhere to go.
      relay_.send_text(shell_request(-cycle, "sleep 0.02; echo late"));
      relay_.drop();
      break;
    case Loss::RefusedUpgrade:
      // The route is queued before the close, so the reconnection the close causes hits refusing_
      // and fails. The attempt after it has no route queued and reaches relay_.
      switchboard_.route_next({drills::Route::Kind::Forward, refusing_.port(), {}});
      relay_.close();
      break;
    case Loss::WrongHostCertificate:
      switchboard_.route_next({drills::Route::Kind::Forward, wrong_host_.port(), {}});
      relay_.close();
      break;
    case Loss::DropDuringTlsHandshake:
      switchboard_.route_next({drills::Route::Kind::DropDuringHandshake, 0, {}});
      relay_.close();
      break;
    }
  }
};

TEST_P(LostConnectionDrill, ReconnectsOnScheduleAndAnswersEveryTime) {
  const LossCase& loss = GetParam();
  const std::vector<std::string> cycle_statuses =
      loss.failed_attempt ? std::vector<std::string>{"disconnected", "connecting", "disconnected",
                                                     "connecting", "connected"}
                          : std::vector<std::string>{"disconnected", "connecting", "connected"};
  // The first retry waits 1000 ms, and after a failed attempt the delay doubles to 2000. Every
  // cycle starts again at 1000, which shows that a success resets the backoff.
  const std::vector<std::uint64_t> cycle_delays = loss.failed_attempt
                                                      ? std::vector<std::uint64_t>{1000, 2000}
                                                      : std::vector<std::uint64_t>{1000};

  RunningTask task = start(delays_.wait(drill_backoff_unit));
  // relay_ numbers its accepted connections from 0; the reconnection of cycle c is number c + 1.
  ASSERT_TRUE(relay_.wait_for_connection(0));
  ASSERT_EQ(task.status(1), "connected");

  long fds_after_warm_up = 0, kib_after_warm_up = 0;
  std::size_t next_status = 2;
  const auto started = Clock::now();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    lose(cycle);
    // Status indexes run on across cycles. In a case without a failed attempt, cycle 0 reads
    // indexes 2, 3 and 4, and cycle 1 reads 5, 6 and 7.
    for (const auto& expected : cycle_statuses)
      ASSERT_EQ(task.status(next_status++), expected);
    // Failed attempts reach refusing_, wrong_host_ or nobody, so relay_ still sees exactly one
    // connection per cycle.
    const auto connection = static_cast<std::size_t>(cycle) + 1;
    ASSERT_TRUE(relay_.wait_for_connection(connection));
    auto reply = answer(connection, initialize_request(cycle));
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["id"], cycle) << reply->dump();
    ASSERT_TRUE((*reply)["result"].contains("protocolVersion")) << reply->dump();
    if (cycle + 1 == warm_up_cycles) {
      fds_after_warm_up = open_fds();
      kib_after_warm_up = resident_kib();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long fds_at_end = open_fds();
  const long kib_at_end = resident_kib();
  std::printf("[drill] %s: %d cycles in %.1f s; open fds %ld after %d cycles, %ld at the end; "
              "resident %ld KiB after %d cycles, %ld KiB at the end\n",
              loss.name, cycles, seconds, fds_after_warm_up, warm_up_cycles, fds_at_end,
              kib_after_warm_up, warm_up_cycles, kib_at_end);
  // The descriptor count may drift in either direction, by at most 4. Resident memory below is
  // checked only for growth.
  EXPECT_LE(std::abs(fds_at_end - fds_after_warm_up), fd_slack);
  if (resident_memory_meaningful) {
    EXPECT_LT(kib_at_end - kib_after_warm_up, resident_slack_kib);
  }

  // For a failed-attempt case this gives 400 entries: 1000, 2000, 1000, 2000 and so on.
  std::vector<std::uint64_t> expected_delays;
  for (int cycle = 0; cycle < cycles; ++cycle)
    expected_delays.insert(expected_delays.end(), cycle_delays.begin(), cycle_delays.end());
  EXPECT_EQ(delays_.take(), expected_delays);

  // One line per cycle, and only the kind the loss makes.
  const std::string errors = stderr_.text();
  std::size_t lines = 0;
  // Standard error is read line by line, and each line must begin with the case's prefix. For
  // CloseFrame the prefix is empty, so compare with length 0 always matches and only the line
  // count can catch a stray line.
  for (std::size_t start = 0; start < errors.size();) {
    const auto end = errors.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its line break";
    EXPECT_TRUE(errors.compare(start, std::strlen(loss.line), loss.line) == 0)
        << errors.substr(start, end - start);
    ++lines;
    start = end + 1;
  }
  // *loss.line is false only for the empty prefix, so CloseFrame expects 0 lines and every other
  // case exactly 200.
  EXPECT_EQ(lines, *loss.line ? static_cast<std::size_t>(cycles) : 0u);

  task.stop->try_send();
  ASSERT_TRUE(task.ended_within(10s));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LostConnectionDrill, ::testing::ValuesIn(loss_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReconnectDrill, DelaysDoubleUpToTheCapAndStartAgainAfterASuccess) {
  constexpr int failures = 8;
  RunningTask task = start(delays_.wait(drill_backoff_unit));
  ASSERT_TRUE(relay_.wait_for_connection(0));
  for (int i = 0; i < failures; ++i)
    switchboard_.route_next({drills::Route::Kind::Forward, refusing_.port(), {}});
  relay_.close();
  // The wait allows for the roughly 151 s of scheduled delay, which the 10 µs unit turns into
  // about 1.5 s.
  ASSERT_TRUE(relay_.wait_for_connection(1, 30s));
  relay_.close();
  ASSERT_TRUE(relay_.wait_for_connection(2));
  // Nine delays lead to connection 1: one before each of the eight refused attempts and one before
  // the ninth, which succeeds. The doubling from 16000 to 32000 is capped at 30000. The final 1000
  // comes after connection 1 closes, showing the reset.
  EXPECT_EQ(delays_.take(), (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000,
                                                        30000, 30000, 1000}));

  // The refused attempts are spaced at least by their delays.
  const auto refused = refusing_.upgrade_requests();
  ASSERT_EQ(refused.size(), static_cast<std::size_t>(failures));
  // Attempt i follows the delay at position i of the list above, so the gap between refused
  // attempts i-1 and i must be at least that delay. For the first pair this is 2000 ms × 10 µs =
  // 20 ms.
  const std::uint64_t between[] = {2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (std::size_t i = 1; i < refused.size(); ++i)
    EXPECT_GE(refused[i].at - refused[i - 1].at, drill_backoff_unit * between[i - 1]) << i;

  task.stop->try_send();
  ASSERT_TRUE(task.ended_within(10s));
}

// --- A stop in every state --------------------------------------------------------------------

constexpr int stop_rounds = 20;

TEST_F(ReconnectDrill, StopDuringAnAttemptTakesEffectAfterIt) {
  for (int round = 0; round < stop_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // relay_ keeps counting across rounds, so this round's connection number is the count taken
    // before the round starts.
    const std::size_t connection = relay_.accepted_count();
    const std::size_t accepted = switchboard_.accepted();
    // The 50 ms hold keeps the attempt in progress: the stop is sent once the switchboard has
    // accepted the connection but before it forwards it.
    switchboard_.route_next({drills::Route::Kind::ForwardAfterDelay, relay_.port(), 50ms});
    RunningTask task = start();
    ASSERT_EQ(task.status(0), "connecting");
    const auto deadline = Clock::now() + 10s;
    while (switchboard_.accepted() == accepted && Clock::now() < deadline)
      std::this_thread::yield();
    task.stop->try_send();
    ASSERT_TRUE(task.ended_within(10s));
    EXPECT_EQ(task.statuses(),
              (std::vector<std::string>{"connecting", "connected", "disconnected"}));
    auto close = next_item_of(connection, WsItem::Kind::Close);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 0);
  }
}

TEST_F(ReconnectDrill, StopWhileServingSendsCloseAndEnds) {
  for (int round = 0; round < stop_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t connection = relay_.accepted_count();
    RunningTask task = start();
    ASSERT_TRUE(relay_.wait_for_connection(connection));
    ASSERT_EQ(task.status(1), "connected");
    // Odd rounds only, so half the rounds stop on an idle connection and half right after traffic.
    if (round % 2 == 1) {
      // Traffic right before the stop: a ping and a request, both answered first.
      relay_.send_ping("p");
      auto reply = answer(connection, initialize_request(round));
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["id"], round);
    }
    task.stop->try_send();
    auto close = next_item_of(connection, WsItem::Kind::Close);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 0) << "a Close frame without status code";
    ASSERT_TRUE(task.ended_within(10s));
    EXPECT_EQ(task.statuses(),
              (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  }
  // None of the stops while serving may write anything to standard error.
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(ReconnectDrill, StopDuringTheBackoffEndsAtOnceWithNoStatus) {
  for (int round = 0; round < stop_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t refused = refusing_.upgrade_requests().size();
    // With no backoff_wait given, the task uses its real delay, which the check below expects to
    // be 1 s.
    switchboard_.route_next({drills::Route::Kind::Forward, refusing_.port(), {}});
    RunningTask task = start();
    // disconnected at index 1 means the first attempt has failed and the task is now in its
    // backoff.
    ASSERT_EQ(task.status(1), "disconnected");
    const auto stopped_at = Clock::now();
    task.stop->try_send();
    ASSERT_TRUE(task.ended_within(10s));
    EXPECT_LT(Clock::now() - stopped_at, 500ms) << "the 1 s delay is cut short";
    EXPECT_EQ(task.statuses(), (std::vector<std::string>{"connecting", "disconnected"}));
    // Exactly one upgrade reached refusing_ in this round, so no retry happened after the stop.
    EXPECT_EQ(refusing_.upgrade_requests().size(), refused + 1);
  }
}

TEST_F(ReconnectDrill, StopWhileACommandRunsIsTakenAfterItsAnswerHasBeenSent) {
  // The file name includes the process id so that parallel test processes don't share the marker.
  const auto marker = std::filesystem::temp_directory_path() /
                      ("corvane-drill-running-" + std::to_string(::getpid()));
  for (int round = 0; round < stop_rounds / 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Removed before each round, so the wait below sees only this round's touch.
    std::filesystem::remove(marker);
    const std::size_t connection = relay_.accepted_count();
    RunningTask task = start();
    ASSERT_TRUE(relay_.wait_for_connection(connection));
    ASSERT_EQ(task.status(1), "connected");
    // touch signals that the command has started; the sleep keeps it running while the stop is
    // sent.
    relay_.send_text(
        shell_request(round, "touch '" + marker.string() + "'; sleep 0.2; echo finished"));
    const auto deadline = Clock::now() + 10s;
    while (!std::filesystem::exists(marker) && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(std::filesystem::exists(marker));
    task.stop->try_send();

    // The answer, then the Close frame, on the same connection.
    std::vector<WsItem> items;
    // Collects Text and Close items of this connection until a Close arrives; everything else is
    // skipped.
    while (items.empty() || items.back().kind != WsItem::Kind::Close) {
      auto item = relay_.next_item();
      ASSERT_TRUE(item);
      if (item->connection == connection &&
          (item->kind == WsItem::Kind::Text || item->kind == WsItem::Kind::Close))
        items.push_back(std::move(*item));
    }
    // Exactly the answer and then the Close: the answer has to be sent before the stop takes
    // effect.
    ASSERT_EQ(items.size(), 2u);
    const auto reply = nlohmann::json::parse(items[0].data);
    EXPECT_EQ(reply["id"], round);
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("finished"),
              std::string::npos)
        << items[0].data;
    EXPECT_EQ(items[1].close_code, 0);
    ASSERT_TRUE(task.ended_within(10s));
    EXPECT_EQ(task.statuses(),
              (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  }
  std::filesystem::remove(marker);
}

} // namespace
