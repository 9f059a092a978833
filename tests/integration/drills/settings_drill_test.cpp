// Durability drill for the settings file: a child process saves two records in turn as fast as it
// can and is killed with SIGKILL at random moments, a thousand times; after every kill the file
// must load as one of the two records, never as a cut-short or mixed one.
#include "config/app_config.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kills = 1000;

config::AppConfig small_record() {
  config::AppConfig record;
  record.device_id = "0b6f7e0c-4a7e-4f9e-9d3c-111111111111";
  record.username = "first";
  record.token = "token-of-the-first-record";
  record.plan = "free";
  return record;
}

// Longer than the first in every part, so that a file cut short reads as neither.
config::AppConfig large_record() {
  config::AppConfig record;
  record.device_id = "5d1c9a52-8f3b-4c3e-a0f1-222222222222";
  record.username = "second-user-with-a-longer-name";
  record.token = std::string(512, 't');
  record.plan = "pro";
  record.tool_auth_modes.emplace("write_file", config::ToolAuthMode::PreAuthorized);
  record.tool_auth_modes.emplace("shell_exec", config::ToolAuthMode::RequireEnable);
  record.tool_auth_modes.emplace("desktop_control", config::ToolAuthMode::Disabled);
  for (int i = 0; i < 64; ++i)
    record.enabled_tools.push_back("tool_" + std::to_string(i));
  return record;
}

// Saves started and finished by the child, shared across fork().
struct SaveCounters {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> finished{0};
};

TEST(SettingsDurabilityDrill, AKilledSaveLeavesTheOldOrTheNewRecord) {
  const test_support::ScratchDir home{"corvane-settings-drill"};
  const test_support::ScopedEnv profile("HOME", home.path().string());
  const config::AppConfig records[] = {small_record(), large_record()};
  ASSERT_TRUE(records[0].save());

  // Kill moments are spread over a few saves' time, measured here.
  const auto measured = Clock::now();
  constexpr int timed_saves = 20;
  for (int i = 0; i < timed_saves; ++i)
    ASSERT_TRUE(records[i % 2].save());
  const auto save_time = (Clock::now() - measured) / timed_saves;
  const auto max_delay = std::chrono::duration_cast<std::chrono::microseconds>(3 * save_time);

  void* shared = ::mmap(nullptr, sizeof(SaveCounters), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counters = new (shared) SaveCounters;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, max_delay.count());
  int killed_mid_save = 0;
  int loaded_first = 0;
  const auto started = Clock::now();
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    counters->started = 0;
    counters->finished = 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 1;; ++i) {
        counters->started = i;
        if (!records[i % 2].save())
          ::_exit(2);
        counters->finished = i;
      }
    }
    const auto deadline = Clock::now() + 10s;
    while (counters->started == 0 && Clock::now() < deadline)
      std::this_thread::yield();
    // The random kill moment is the point of the drill, not a guess at an event.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";
    if (counters->started != counters->finished)
      ++killed_mid_save;

    auto loaded = config::AppConfig::load();
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded.value().has_value()) << "the settings file is gone";
    const config::AppConfig& record = *loaded.value();
    ASSERT_TRUE(record == records[0] || record == records[1]) << record.pretty();
    loaded_first += record == records[0];
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(config::config_path().parent_path()))
    leftovers += entry.path().filename().string().starts_with(".app-config.json.");
  std::printf("[drill] settings: %d kills in %.1f s (one save takes %.2f ms), %d during a save; "
              "loaded the first record %d times, the second %d times; %zu temporary files left "
              "behind by killed saves\n",
              kills, seconds, std::chrono::duration<double, std::milli>(save_time).count(),
              killed_mid_save, loaded_first, kills - loaded_first, leftovers);
  EXPECT_GT(killed_mid_save, 0) << "no kill landed during a save";
  counters->~SaveCounters();
  ::munmap(shared, sizeof(SaveCounters));
}

} // namespace
