#include "lib/run.hpp"
#include "platform/memory.hpp"

#include <X11/Xlib.h>
#include <csignal>

int main() {
  platform::keep_freed_memory();
  // Several threads open their own displays (screen capture, input).
  XInitThreads();
  // A peer that goes away must not end the process; writes report the error instead.
  std::signal(SIGPIPE, SIG_IGN);
  lib::run();
  return 0;
}
