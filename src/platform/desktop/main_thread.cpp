#include "platform/desktop/main_thread.hpp"

#include <atomic>
#include <glib.h>
#include <memory>
#include <thread>

namespace platform::desktop {
namespace {

std::atomic<std::thread::id> main_thread_id;

gboolean run_job(gpointer data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

} // namespace

void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> job) {
  if (on_main_thread()) {
    job();
    return;
  }
  // Always queued: g_main_context_invoke would run the job on this thread whenever the main
  // context happens to be free, for instance before the loop starts.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), nullptr);
}

} // namespace platform::desktop
