// Idle cost of the whole app: resident memory (PSS; anonymous and RSS for reference) of the program
// and every process it started (WebKit's, which come with the window's first show), and the CPU
// time they use over an idle minute. Measured three times: with the window hidden and never shown
// yet, with the window opened from the tray icon, and with it hidden again. Run under a display
// with a tray host, e.g. scripts/bench idle, or tests/support/with-display build/.../idle_bench.
//
// idle_bench [idle-seconds=60]
#include "support/desktop/x_session.hpp"
#include "support/scratch_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ProcessFigures {
  long pss_kib = 0;
  long anonymous_kib = 0; // heaps and stacks: unlike PSS, not lowered by other programs that
                          // map the same libraries at the time
  long rss_kib = 0;
  long cpu_ticks = 0;
};

// Parent of every process, from /proc/<pid>/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    result[std::stoi(name)] = parent;
  }
  return result;
}

std::vector<pid_t> tree(pid_t root) {
  const auto parent_of = parents();
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : parent_of)
      if (parent == found[i])
        found.push_back(pid);
  return found;
}

ProcessFigures figures(pid_t pid) {
  ProcessFigures f;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    fields >> key >> value >> unit;
    if (key == "Pss:")
      f.pss_kib = value;
    else if (key == "Anonymous:")
      f.anonymous_kib = value;
    else if (key == "Rss:")
      f.rss_kib = value;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && rest >> field; ++index) {
      if (index == 14 || index == 15)
        f.cpu_ticks += std::stol(field);
    }
  }
  return f;
}

ProcessFigures total(pid_t root, bool print) {
  ProcessFigures sum;
  for (pid_t pid : tree(root)) {
    const auto f = figures(pid);
    if (print) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      std::printf("  %-24s pid %-7d PSS %7.1f MiB  anonymous %6.1f MiB  RSS %7.1f MiB\n",
                  name.c_str(), pid, f.pss_kib / 1024.0, f.anonymous_kib / 1024.0,
                  f.rss_kib / 1024.0);
    }
    sum.pss_kib += f.pss_kib;
    sum.anonymous_kib += f.anonymous_kib;
    sum.rss_kib += f.rss_kib;
    sum.cpu_ticks += f.cpu_ticks;
  }
  return sum;
}

// Memory of the app's process tree, and with `idle_seconds` > 0 the CPU time it uses over that
// long.
void measure(pid_t pid, const char* state, int idle_seconds) {
  std::printf("%s:\n", state);
  const auto before = total(pid, true);
  std::printf("memory total: PSS %.1f MiB (target <= 200 MB), anonymous %.1f MiB, RSS %.1f MiB\n",
              before.pss_kib / 1024.0, before.anonymous_kib / 1024.0, before.rss_kib / 1024.0);
  if (idle_seconds <= 0)
    return;
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto after = total(pid, false);
  const double cpu = (after.cpu_ticks - before.cpu_ticks) / double(sysconf(_SC_CLK_TCK));
  std::printf("cpu over %.0f idle seconds: %.3f s = %.3f %% (target < 0.1 %%)\n", wall, cpu,
              100.0 * cpu / wall);
}

} // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  const std::string program = std::string(build ? build : CORVANE_BUILD_DIR) + "/src/corvane";
  const test_support::ScratchDir home("corvane-idle");
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.path().c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Start-up, and later each change of the window, settle before measuring.
  constexpr auto settle = std::chrono::seconds(10);
  std::this_thread::sleep_for(settle);
  measure(pid, "idle app (window hidden and never shown yet, not registered)", idle_seconds);

  // A left click on the tray icon shows the window, the next one hides it.
  test_support::XSession x;
  const auto icon = x.ready_tray_icon();
  const auto window_shown = [&] {
    return !x.visible_toplevels("Corvane").empty();
  };
  bool toggled = false;
  if (icon) {
    x.click(icon->first, icon->second, 1);
    toggled = test_support::eventually(window_shown);
  }
  if (toggled) {
    std::this_thread::sleep_for(settle);
    measure(pid, "window open (page loaded)", 0);
    x.click(icon->first, icon->second, 1);
    toggled = test_support::eventually([&] { return !window_shown(); });
  }
  if (toggled) {
    std::this_thread::sleep_for(settle);
    measure(pid, "window hidden again", idle_seconds);
  } else {
    std::printf("the window did not open and close from the tray icon\n");
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return toggled ? 0 : 1;
}
