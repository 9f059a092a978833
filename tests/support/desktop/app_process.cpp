#include "support/desktop/app_process.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {

// Each process writes to a file of its own, also when several share one profile folder.
std::filesystem::path stderr_path_for(const std::filesystem::path& home) {
  static std::atomic<int> started{0};
  return home.parent_path() /
         (home.filename().string() + "." + std::to_string(++started) + ".stderr");
}

} // namespace

AppProcess::AppProcess(const std::filesystem::path& home) : stderr_path_(stderr_path_for(home)) {
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  if (!build)
    throw std::runtime_error("CORVANE_BUILD_DIR is not set");
  const std::string program = std::string(build) + "/src/corvane";
  const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0)
    throw std::runtime_error("cannot create the stderr file");
  started_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(err, STDERR_FILENO);
    // The app must not inherit the test's sockets (a relay stand-in's listener would outlive
    // the test in the app's WebKit processes and hold its port).
    closefrom(STDERR_FILENO + 1);
    setenv("HOME", home.c_str(), 1);
    // The accessibility bus is not part of what these tests look at.
    setenv("NO_AT_BRIDGE", "1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(err);
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
}

AppProcess::~AppProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::filesystem::remove(stderr_path_);
}

bool AppProcess::running() {
  if (status_ || pid_ < 0)
    return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0)
    return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exit_normal_ = WIFEXITED(status);
  return false;
}

std::optional<int> AppProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (running() || !exit_normal_)
    return std::nullopt;
  return status_;
}

std::string AppProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace test_support
