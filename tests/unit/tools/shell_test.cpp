#include "support/scratch_dir.hpp"
#include "tools/shell.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::Runtime;
using test_support::read_bytes;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using tools::ToolOutcome;
using namespace std::chrono_literals;

namespace {

ToolOutcome run(Runtime& runtime, const std::string& command, std::uint64_t limit = 30) {
  return runtime.block_on(tools::shell_exec(command, limit));
}

nlohmann::json run_ok(Runtime& runtime, const std::string& command) {
  const auto outcome = run(runtime, command);
  EXPECT_TRUE(outcome.ok()) << outcome.text();
  return nlohmann::json::parse(outcome.text());
}

pid_t read_pid(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::stol(read_bytes(file)));
}

// Polls until the process is gone; a zombie still answers kill(pid, 0).
bool reaped_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs `rounds` calls side by side, each on a strand of its own, and gives each outcome with the
// time its call took.
struct Round {
  std::optional<ToolOutcome> outcome;
  std::chrono::steady_clock::duration took{};
};

std::vector<Round> run_side_by_side(Runtime& runtime, const std::string& command,
                                    std::uint64_t limit, std::size_t rounds) {
  std::vector<std::future<Round>> running;
  for (std::size_t i = 0; i < rounds; ++i) {
    running.push_back(boost::asio::co_spawn(
        boost::asio::make_strand(runtime.executor()),
        [](std::string command, std::uint64_t limit) -> platform::Task<Round> {
          const auto start = std::chrono::steady_clock::now();
          Round round;
          round.outcome = co_await tools::shell_exec(std::move(command), limit);
          round.took = std::chrono::steady_clock::now() - start;
          co_return round;
        }(command, limit),
        boost::asio::use_future));
  }
  std::vector<Round> done;
  for (auto& round : running)
    done.push_back(round.get());
  return done;
}

char process_state(pid_t pid) {
  const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

} // namespace

TEST(ShellExec, ResultIsIndentedJsonWithSortedKeys) {
  Runtime runtime;
  EXPECT_EQ(run(runtime, "printf 'hi\\n'"),
            ToolOutcome::success("{\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stdout\": "
                                 "\"hi\\n\"\n}"));
}

TEST(ShellExec, ReportsExitCodeAndBothStreams) {
  Runtime runtime;
  struct Case {
    std::string command;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"exit 3", 3, "", ""},
      {"echo out; echo err >&2; exit 1", 1, "out\n", "err\n"},
      {"printf 'a\\377b\\n'; printf '\\342\\202' >&2", 0,
       "a\xEF\xBF\xBD"
       "b\n",
       "\xEF\xBF\xBD"},
      {"kill -9 $$", 137, "", ""},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    const auto result = run_ok(runtime, c.command);
    EXPECT_EQ(result["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(result["stdout"], c.out) << c.command;
    EXPECT_EQ(result["stderr"], c.err) << c.command;
  }
}

TEST(ShellExec, ReadsLargeOutputOnBothStreamsAtOnce) {
  Runtime runtime;
  // Both streams far beyond a pipe's buffer: reading one to its end before the other would
  // leave the child blocked.
  const auto result = run_ok(runtime, "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                                      "head -c 5000000 /dev/zero | tr '\\0' o");
  EXPECT_EQ(result["stdout"], std::string(5000000, 'o'));
  EXPECT_EQ(result["stderr"], std::string(3000000, 'e'));
}

TEST(ShellExec, ChildGetsOnlyTheStandardDescriptors) {
  Runtime runtime;
  // A descriptor of ours without close-on-exec is still kept from the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const auto result = run_ok(runtime, "ls /proc/$$/fd");
  ::close(leaky);
  EXPECT_EQ(result["stdout"], "0\n1\n2\n");
}

TEST(ShellExec, TimeOutLeavesTheChildRunningAndReapsItLater) {
  Runtime runtime;
  ScratchDir dir;
  const auto pid_file = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(runtime, "echo $$ > '" + pid_file.string() + "'; exec sleep 5", 1),
            ToolOutcome::error("Command timed out after 1s"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 3s);

  const pid_t pid = read_pid(pid_file);
  ASSERT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(process_state(pid), 'S');
  // Once it ends, the runtime reaps it: no zombie stays behind.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(reaped_within(pid, 5s));
}

TEST(ShellExec, AWriterThatNeverPausesStillTimesOutAtTheLimit) {
  Runtime runtime;
  // While the pipe always holds more, a read has nearly always completed when the deadline comes;
  // the call must end there all the same, not read on until the output cap.
  const auto rounds = run_side_by_side(runtime, "while :; do echo xxxxxxxx; done", 1, 20);
  for (const auto& round : rounds) {
    ASSERT_TRUE(round.outcome);
    EXPECT_FALSE(round.outcome->ok());
    EXPECT_EQ(round.outcome->text(), "Command timed out after 1s");
    EXPECT_GE(round.took, 1s);
    EXPECT_LT(round.took, 3s);
  }
}

TEST(ShellExec, TheCapEndsTheCallWhileTheOtherStreamTrickles) {
  Runtime runtime;
  // Standard output floods to the cap; standard error gets a byte now and then and never ends.
  // The call ends at the cap, long before its limit.
  const auto rounds = run_side_by_side(runtime, "while :; do printf e >&2; done & exec yes", 30, 2);
  for (const auto& round : rounds) {
    ASSERT_TRUE(round.outcome);
    EXPECT_FALSE(round.outcome->ok());
    EXPECT_EQ(round.outcome->text(), "shell_exec: output exceeds 32 MiB");
    EXPECT_LT(round.took, 20s);
  }
}

TEST(ShellExec, ZeroLimitTimesOutAtOnce) {
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(runtime, "sleep 0.5", 0), ToolOutcome::error("Command timed out after 0s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(ShellExec, LimitBeyondTheClockMeansNoDeadline) {
  Runtime runtime;
  const auto outcome = run(runtime, "echo ok", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(nlohmann::json::parse(outcome.text())["stdout"], "ok\n");
}

TEST(ShellExec, NoShellOnThePathIsAnError) {
  Runtime runtime;
  ScratchDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(run(runtime, "echo never"),
            ToolOutcome::error("shell_exec: No such file or directory (os error 2)"));
}

TEST(ShellExec, EndlessOutputStopsAtTheCap) {
  Runtime runtime;
  ScratchDir dir;
  const auto pid_file = dir / "pid";
  EXPECT_EQ(run(runtime, "echo $$ > '" + pid_file.string() + "'; exec yes"),
            ToolOutcome::error("shell_exec: output exceeds 32 MiB"));
  // Our pipe ends are closed, so the writer ends and is reaped.
  EXPECT_TRUE(reaped_within(read_pid(pid_file), 5s));
}
