#include "platform/process.hpp"

#include "platform/file.hpp"

#include <array>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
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

// Keeps the pid descriptor until the child ends, then reaps it.
Task<void> reap_when_ended(UniqueFd pidfd, pid_t pid) {
  stream_descriptor exit_watch(co_await asio::this_coro::executor, pidfd.release());
  while (!reap_if_ended(pid))
    co_await exit_watch.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

// One call's child: its two pipes, its exit and the deadline, each watched by a branch of its
// own. Every branch runs on the caller's strand, so they never run in parallel.
//
// The first of completion, failure and deadline ends the watch: it sets `stopped_` and cancels
// every wait. Cancelling alone is not enough: a read or wait that has completed but whose
// branch has not yet resumed cannot be cancelled any more, so each branch also looks at
// `stopped_` before it waits again. The deadline and the cap thus end the call whatever the child
// writes.
class ChildWatch {
public:
  ChildWatch(const asio::any_io_executor& executor, UniqueFd out, UniqueFd err, UniqueFd pidfd,
             pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
             std::size_t max_stream_bytes)
      : out_(executor, out.release(), output_.out), err_(executor, err.release(), output_.err),
        exit_watch_(executor, pidfd.release()), pid_(pid),
        timer_(executor, deadline.value_or(std::chrono::steady_clock::time_point::max())),
        limit_(max_stream_bytes) {}

  Task<Result<std::optional<ChildOutput>>> run() {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, guarded(read_to_end(out_)), asio::deferred),
        asio::co_spawn(executor, guarded(read_to_end(err_)), asio::deferred),
        asio::co_spawn(executor, guarded(await_exit()), asio::deferred),
        asio::co_spawn(executor, guarded(await_deadline()), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

    if (end_ == End::DeadlinePassed)
      take_last_look();
    if (!exited_)
      Runtime::current().spawn(reap_when_ended(UniqueFd(exit_watch_.release()), pid_));

    if (end_ == End::Failed)
      co_return Err{failure_};
    if (exited_ && (out_.too_large || err_.too_large))
      co_return Err{too_large_text()};
    if (!complete())
      co_return std::optional<ChildOutput>();
    co_return std::optional<ChildOutput>(std::move(output_));
  }

private:
  enum class End { Running, Complete, Failed, DeadlinePassed };

  struct Pipe {
    Pipe(const asio::any_io_executor& executor, int fd, std::string& sink)
        : descriptor(executor, fd), sink(sink) {}
    stream_descriptor descriptor;
    std::string& sink;
    bool ended = false;
    bool too_large = false;
  };

  bool complete() const { return out_.ended && err_.ended && exited_; }

  // Only the first end counts.
  void end(End how, std::string failure = {}) {
    if (stopped_)
      return;
    stopped_ = true;
    end_ = how;
    failure_ = std::move(failure);
    boost::system::error_code ignored;
    out_.descriptor.cancel(ignored);
    err_.descriptor.cancel(ignored);
    exit_watch_.cancel(ignored);
    timer_.cancel();
  }

  std::string too_large_text() const { return "output exceeds " + size_text(limit_); }

  // Bytes read are kept even after the end, so that the last look goes on where the read left off.
  void keep(Pipe& pipe, const char* data, std::size_t size) {
    if (pipe.too_large)
      return;
    if (pipe.sink.size() + size > limit_) {
      pipe.too_large = true;
      end(End::Failed, too_large_text());
      return;
    }
    pipe.sink.append(data, size);
  }

  void handle(Pipe& pipe, const char* data, std::size_t size,
              const boost::system::error_code& error) {
    keep(pipe, data, size);
    if (error == asio::error::eof) {
      pipe.ended = true;
      if (complete())
        end(End::Complete);
    } else if (error) {
      end(End::Failed, error_text(error));
    }
  }

  // A branch that throws (say an allocation fails) ends the watch like any other failure.
  Task<void> guarded(Task<void> branch) {
    try {
      co_await std::move(branch);
    } catch (...) {
      end(End::Failed, failure_text(std::current_exception()));
    }
  }

  Task<void> read_to_end(Pipe& pipe) {
    std::array<char, 64 * 1024> chunk;
    while (!pipe.ended && !pipe.too_large && !stopped_) {
      auto [error, size] = co_await pipe.descriptor.async_read_some(
          asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted)
        co_return;
      handle(pipe, chunk.data(), size, error);
    }
  }

  Task<void> await_exit() {
    while (!exited_ && !stopped_) {
      auto [error] = co_await exit_watch_.async_wait(stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted)
        co_return;
      if (error) {
        end(End::Failed, error_text(error));
        co_return;
      }
      if (auto code = reap_if_ended(pid_)) {
        output_.exit_code = *code;
        exited_ = true;
        if (complete())
          end(End::Complete);
      }
    }
  }

  Task<void> await_deadline() {
    auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!error)
      end(End::DeadlinePassed);
  }

  // Reads what a pipe holds now, without waiting.
  void read_ready(Pipe& pipe) {
    std::array<char, 64 * 1024> chunk;
    pipe.descriptor.non_blocking(true);
    while (!pipe.ended && !pipe.too_large) {
      boost::system::error_code error;
      const std::size_t size = pipe.descriptor.read_some(asio::buffer(chunk), error);
      if (error == asio::error::would_block || error == asio::error::try_again)
        return;
      keep(pipe, chunk.data(), size);
      if (error == asio::error::eof)
        pipe.ended = true;
      else if (error)
        throw boost::system::system_error(error);
    }
  }

  // The deadline has passed, but a result that is complete by now still wins. A child that is
  // still running cannot give one, so its pipes are not looked at again.
  void take_last_look() {
    try {
      if (!exited_) {
        if (auto code = reap_if_ended(pid_)) {
          output_.exit_code = *code;
          exited_ = true;
        }
      }
      if (exited_) {
        read_ready(out_);
        read_ready(err_);
      }
    } catch (...) {
      end_ = End::Failed;
      failure_ = failure_text(std::current_exception());
    }
  }

  ChildOutput output_;
  Pipe out_;
  Pipe err_;
  stream_descriptor exit_watch_;
  pid_t pid_;
  asio::steady_timer timer_;
  std::size_t limit_;
  bool exited_ = false;
  bool stopped_ = false;
  End end_ = End::Running;
  std::string failure_;
};

} // namespace

Task<Result<std::optional<ChildOutput>>>
run_collecting_output(ChildCommand command,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      std::size_t max_stream_bytes) {
  auto out_pipe = CO_TRY(make_pipe());
  auto err_pipe = CO_TRY(make_pipe());

  const pid_t pid =
      CO_TRY(spawn_child(command, out_pipe.write_end.get(), err_pipe.write_end.get()));
  // Only the child may hold the write ends, so that its exit ends our reads.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Without a way to wait for it asynchronously the child cannot be handled; end it now rather
    // than leave a zombie.
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return Err{os_error_text(error)};
  }

  ChildWatch watch(co_await asio::this_coro::executor, std::move(out_pipe.read_end),
                   std::move(err_pipe.read_end), std::move(pidfd), pid, deadline, max_stream_bytes);
  co_return co_await watch.run();
}

} // namespace platform
