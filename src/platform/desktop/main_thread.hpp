#pragma once
// The one hand-off from any thread to the main thread, where all GTK and WebKit work happens.
#include <functional>

namespace platform::desktop {

// Main thread, before anything else of this layer: records the calling thread as the main one.
void mark_main_thread();

// Any thread.
bool on_main_thread();

// Any thread. On the main thread the job runs at once; from elsewhere it is queued to the main
// loop and runs there in posting order. Jobs queued after the loop has ended never run.
void post_to_main(std::function<void()> job);

} // namespace platform::desktop
