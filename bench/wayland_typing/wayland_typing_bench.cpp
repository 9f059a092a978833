// Typing rate on wlroots: long texts typed into a focused GTK window on headless sway, each
// checked whole on arrival. Run it under a compositor of its own:
//   tests/support/with-sway build/.../wayland_typing_bench
#include "platform/runtime.hpp"
#include "tools/desktop.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The GTK client, fullscreen and focused, with its report lines on a pipe.
class Client {
public:
  Client() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(TEST_CLIENT), nullptr};
    const int failed = posix_spawn(&pid_, TEST_CLIENT, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    lines_ = fdopen(out[0], "r");
    if (failed || !lines_)
      throw std::runtime_error("cannot start the test client");
  }
  ~Client() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::fclose(lines_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next line that starts with `prefix`, without it; empty once the client has gone.
  std::string next(const char* prefix) {
    char line[256];
    while (std::fgets(line, sizeof line, lines_))
      if (std::strncmp(line, prefix, std::strlen(prefix)) == 0)
        return std::string(line + std::strlen(prefix),
                           std::strcspn(line + std::strlen(prefix), "\n"));
    return {};
  }
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
  pid_t pid_ = 0;
  std::FILE* lines_ = nullptr;
};

// Printable ASCII in lines of 80, as long prose arrives.
std::string prose(std::size_t length) {
  std::string text;
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += i % 80 == 79 ? '\n' : static_cast<char>(' ' + (seed >> 16) % 95);
  }
  return text;
}

std::string hex_of(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : text) {
    // The Return key types a carriage return.
    const auto byte = static_cast<unsigned char>(c == '\n' ? '\r' : c);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

} // namespace

int main() {
  Client client;
  if (client.next("ready ").empty()) {
    std::fprintf(stderr, "the test client did not show its window\n");
    return 1;
  }
  platform::Runtime runtime;
  std::printf("keyboard_type into a focused GTK window on headless sway\n");
  bool all_whole = true;
  for (const std::size_t length : {5000u, 20000u, 100000u}) {
    const std::string text = prose(length);
    const auto start = std::chrono::steady_clock::now();
    auto typing = std::async(std::launch::async,
                             [&] { return runtime.block_on(tools::keyboard_type(text)); });
    std::string typed;
    for (std::size_t i = 0; i < length; ++i) {
      const std::string key = client.next("key ");
      if (key.empty())
        break;
      typed += key;
    }
    const auto outcome = typing.get();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string verdict = !outcome.ok()           ? outcome.text()
                                : typed != hex_of(text) ? "NOT ALL ARRIVED"
                                : !client.alive()       ? "CLIENT DROPPED"
                                                        : "arrived whole, client connected";
    all_whole = all_whole && verdict.starts_with("arrived");
    std::printf("%7zu chars  %6.2f s  %6.0f chars/s  %s\n", length, seconds, length / seconds,
                verdict.c_str());
  }
  return all_whole ? 0 : 1;
}
