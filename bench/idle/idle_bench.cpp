// Idle cost of the whole app: resident memory (PSS, and RSS for reference) of the program and
// every process it started (WebKit's, which come with the window's first show), with the window
// hidden, and the CPU time they use over an idle minute. Run under a display, e.g.
// tests/support/with-display build/bench/idle/idle_bench.
//
// idle_bench [idle-seconds=60]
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
      std::printf("  %-24s pid %-7d PSS %7.1f MiB  RSS %7.1f MiB\n", name.c_str(), pid,
                  f.pss_kib / 1024.0, f.rss_kib / 1024.0);
    }
    sum.pss_kib += f.pss_kib;
    sum.rss_kib += f.rss_kib;
    sum.cpu_ticks += f.cpu_ticks;
  }
  return sum;
}

} // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  const std::string program = std::string(build ? build : CORVANE_BUILD_DIR) + "/src/corvane";
  char home[] = "/tmp/corvane-idle-XXXXXX";
  if (!mkdtemp(home))
    return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home, 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Let start-up and the page's first load settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("idle app (window hidden and never shown yet, not registered):\n");
  const auto before = total(pid, true);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto after = total(pid, false);
  const double cpu = (after.cpu_ticks - before.cpu_ticks) / double(sysconf(_SC_CLK_TCK));
  std::printf("memory total: PSS %.1f MiB, RSS %.1f MiB (target <= 200 MB)\n",
              before.pss_kib / 1024.0, before.rss_kib / 1024.0);
  std::printf("cpu over %.0f idle seconds: %.3f s = %.3f %% (target < 0.1 %%)\n", wall, cpu,
              100.0 * cpu / wall);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
