#include "platform/process.hpp"

#include "platform/file.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation once both are
// inlined and warns; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Err{os_error_text(errno)};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSettings {
public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// posix_spawnp starts the child through vfork-style cloning, which is safe in a threaded process.
Result<pid_t> spawn_child(const ChildCommand& command, int out_fd, int err_fd) {
  SpawnSettings settings;
  int status = posix_spawn_file_actions_adddup2(&settings.actions, out_fd, STDOUT_FILENO);
  if (status == 0)
    status = posix_spawn_file_actions_adddup2(&settings.actions, err_fd, STDERR_FILENO);
  // Our descriptors are close-on-exec already; this also keeps back any that a library opened
  // without the flag.
  if (status == 0)
    status = posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);

  // Whatever this process blocks or ignores, the child starts with default signal handling, so
  // that for instance a pipeline in the command still ends its writers with SIGPIPE.
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  if (status == 0)
    status = posix_spawnattr_setsigdefault(&settings.attributes, &all_signals);
  if (status == 0)
    status = posix_spawnattr_setsigmask(&settings.attributes, &no_signals);
  if (status == 0)
    status = posix_spawnattr_setflags(&settings.attributes,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (status == 0)
    status = posix_spawnp(&pid, command.program.c_str(), &settings.actions, &settings.attributes,
                          argv.data(), environ);
  if (status != 0)
    return Err{os_error_text(status)};
  return pid;
}

// Reaps the child if it has ended, giving its exit code.
std::optional<int> reap_if_ended(pid_t pid) {
  siginfo_t info{};
  int status;
  do {
    status = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (status != 0 && errno == EINTR);
  if (status != 0)
    throw boost::system::system_error(errno, boost::system::system_category());
  if (info.si_pid == 0)
    return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes % mib == 0)
    return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

struct OutputTooLarge : std::runtime_error {
  explicit OutputTooLarge(std::size_t limit)
      : std::runtime_error("output exceeds " + size_text(limit)) {}
};

struct Collected {
  ChildOutput output;
  bool out_ended = false;
  bool err_ended = false;
  bool exited = false;

  bool complete() const { return out_ended && err_ended && exited; }
};

class Stream {
public:
  Stream(stream_descriptor& pipe, std::string& sink, bool& ended, std::size_t limit)
      : pipe_(pipe), sink_(sink), ended_(ended), limit_(limit) {}

  // Runs as a thread of its own; a cancelled read ends it quietly.
  Task<void> read_to_end() {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::array<char, 64 * 1024> chunk;
    while (!ended_) {
      auto [error, size] =
          co_await pipe_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted)
        co_return;
      take(chunk.data(), size, error);
    }
  }

  // Reads what is there without waiting.
  void read_ready() {
    std::array<char, 64 * 1024> chunk;
    pipe_.non_blocking(true);
    while (!ended_) {
      boost::system::error_code error;
      const std::size_t size = pipe_.read_some(asio::buffer(chunk), error);
      if (error == asio::error::would_block || error == asio::error::try_again)
        return;
      take(chunk.data(), size, error);
    }
  }

private:
  void take(const char* data, std::size_t size, const boost::system::error_code& error) {
    if (sink_.size() + size > limit_)
      throw OutputTooLarge(limit_);
    sink_.append(data, size);
    if (error == asio::error::eof)
      ended_ = true;
    else if (error)
      throw boost::system::system_error(error);
  }

  stream_descriptor& pipe_;
  std::string& sink_;
  bool& ended_;
  std::size_t limit_;
};

// Runs as a thread of its own; a cancelled wait ends it quietly.
Task<void> await_exit(stream_descriptor& exit_watch, pid_t pid, Collected& state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [error] = co_await exit_watch.async_wait(stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted)
      co_return;
    if (error)
      throw boost::system::system_error(error);
    if (auto code = reap_if_ended(pid)) {
      state.output.exit_code = *code;
      state.exited = true;
      co_return;
    }
  }
}

// Keeps the pid descriptor until the child ends, then reaps it.
Task<void> reap_when_ended(UniqueFd pidfd, pid_t pid) {
  stream_descriptor exit_watch(co_await asio::this_coro::executor, pidfd.release());
  while (!reap_if_ended(pid))
    co_await exit_watch.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

std::string error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category())
    return os_error_text(error.value());
  return error.message();
}

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return error_text(e.code());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

} // namespace

Task<Result<std::optional<ChildOutput>>>
run_collecting_output(ChildCommand command,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      std::size_t max_stream_bytes) {
  auto out_pipe = make_pipe();
  if (!out_pipe)
    co_return Err{out_pipe.error()};
  auto err_pipe = make_pipe();
  if (!err_pipe)
    co_return Err{err_pipe.error()};

  const auto pid =
      spawn_child(command, out_pipe.value().write_end.get(), err_pipe.value().write_end.get());
  // Only the child may hold the write ends, so that its exit ends our reads.
  out_pipe.value().write_end.reset();
  err_pipe.value().write_end.reset();
  if (!pid)
    co_return Err{pid.error()};

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid.value(), 0)));
  if (pidfd.get() < 0) {
    // Without a way to wait for it asynchronously the child cannot be handled; end it now rather
    // than leave a zombie.
    const int error = errno;
    ::kill(pid.value(), SIGKILL);
    while (::waitpid(pid.value(), nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return Err{os_error_text(error)};
  }

  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, out_pipe.value().read_end.release());
  stream_descriptor err(executor, err_pipe.value().read_end.release());
  stream_descriptor exit_watch(executor, pidfd.release());

  Collected state;
  Stream out_stream(out, state.output.out, state.out_ended, max_stream_bytes);
  Stream err_stream(err, state.output.err, state.err_ended, max_stream_bytes);
  // The branches end quietly when cancelled, so the first failure in the order of completion is
  // the real one. It is kept as a value: racing the deadline waits for the first branch that
  // succeeds.
  std::optional<std::string> failure;
  auto collect = [&]() -> Task<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto [order, out_failure, err_failure, exit_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, out_stream.read_to_end(), asio::deferred),
            asio::co_spawn(executor, err_stream.read_to_end(), asio::deferred),
            asio::co_spawn(executor, await_exit(exit_watch, pid.value(), state), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    const std::exception_ptr failures[] = {out_failure, err_failure, exit_failure};
    for (const std::size_t index : order) {
      if (failures[index]) {
        failure = failure_text(failures[index]);
        break;
      }
    }
  };

  asio::steady_timer timer(executor,
                           deadline.value_or(std::chrono::steady_clock::time_point::max()));
  auto first = co_await (collect() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    // The deadline has passed, but a result that is complete by now still wins. A child that is
    // still running cannot give one, so its pipes are not looked at again.
    try {
      if (!state.exited) {
        if (auto code = reap_if_ended(pid.value())) {
          state.output.exit_code = *code;
          state.exited = true;
        }
      }
      if (state.exited) {
        out_stream.read_ready();
        err_stream.read_ready();
      }
    } catch (...) {
      failure = failure_text(std::current_exception());
    }
  }

  if (!state.exited)
    Runtime::current().spawn(reap_when_ended(UniqueFd(exit_watch.release()), pid.value()));
  if (failure)
    co_return Err{*failure};
  if (!state.complete())
    co_return std::optional<ChildOutput>();
  co_return std::optional<ChildOutput>(std::move(state.output));
}

} // namespace platform
