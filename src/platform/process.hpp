#pragma once
// Child processes whose standard output and standard error are collected through pipes, waited
// for under a deadline on the caller's executor.
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildOutput {
  // The exit status, or 128 + the signal number for a child ended by a signal.
  int exit_code = 0;
  std::string out;
  std::string err;
};

struct ChildCommand {
  // Looked up on PATH like execvp does.
  std::string program;
  std::vector<std::string> args;
};

// Call from a task on the runtime; the child is awaited on the calling task's executor.
//
// Starts the child at once, with standard input and the environment inherited and no other file
// descriptor of ours. Completes when the child has exited and both streams have reached their
// end: the collected output. When `deadline` passes first, the child gets one last look and
// otherwise the result is nullopt. The error text is the operating system's (the child could
// not be started, reading or waiting failed) or "output exceeds N MiB" when a stream grows past
// `max_stream_bytes`.
//
// A child that the call leaves behind (deadline, error) is not stopped: our pipe ends are closed
// and a detached task on the runtime reaps it when it ends, so it never stays a zombie.
Task<Result<std::optional<ChildOutput>>>
run_collecting_output(ChildCommand command,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      std::size_t max_stream_bytes);

} // namespace platform
