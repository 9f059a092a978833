#include "lib/run.hpp"

#include "config/app_config.hpp"
#include "lib/app_context.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/desktop_app_handle.hpp"
#include "lib/shell.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>

namespace lib {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// Ends the process at once. Worker threads may be in the middle of a request or a TLS exchange,
// so no static destructors or exit handlers run underneath them.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

// Filling the context's large records wants more stack than some platforms give a main thread,
// so it is built on a thread of its own while the main thread waits.
platform::desktop::AppContext build_context_on_large_stack() {
  struct Job {
    std::optional<platform::desktop::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, context_stack_size);
  pthread_t thread{};
  if (error == 0)
    error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          auto& job = *static_cast<Job*>(data);
          try {
            job.context = app_context_entry(assets::page_files());
          } catch (...) {
            job.context.reset();
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!job.context)
    fatal("the application context failed during its creation");
  return std::move(*job.context);
}

} // namespace

void run() {
  // One Corvane per user session. A later start hands over to the running one and ends here,
  // before it reads settings, shows a tray icon or connects; without a session bus every start
  // runs.
  using platform::desktop::SingleInstance;
  auto instance = SingleInstance::claim(std::string(app_identifier));
  if (!instance.ok())
    fatal("error while running Corvane: " + instance.error());
  if (instance.value()->standing() == SingleInstance::Standing::HandedOver)
    end_process(0);

  // A missing or unreadable settings file means "not registered"; it is not reported.
  std::optional<config::AppConfig> loaded;
  if (auto settings = config::AppConfig::load(); settings.ok())
    loaded = std::move(settings).value();

  AppState state;
  state.config = std::move(loaded);

  platform::Runtime runtime;
  // Registered for start at sign-in; the application itself never switches it.
  auto autostart = platform::Autostart::for_current_program({});

  // The relay bridge's handle on the application, made once the application exists.
  std::shared_ptr<connection::AppHandle> handle;
  platform::desktop::AppBuilder builder;
  builder
      .invoke_handler([&state, &handle](platform::desktop::CommandCall call,
                                        platform::desktop::App&, platform::desktop::Window&) {
        return invoke_handler(std::move(call), handle, state);
      })
      .setup([&state, &handle](platform::desktop::App& app) { return setup(app, state, handle); })
      .on_window_event(on_window_event);

  auto context = build_context_on_large_stack();
  auto app = builder.build(std::move(context));
  if (!app.ok())
    fatal("error while running Corvane: " + app.error());
  handle = desktop_app_handle(app.value()->handle());
  instance.value()->on_activate([&running = *app.value()] { on_activate(running); });
  const auto code =
      app.value()->run([](platform::desktop::App&, platform::desktop::App::RunEvent) {});
  if (!code.ok())
    fatal("error while running Corvane: " + code.error());
  // Ends here, with the runtime's tasks still in flight: nothing of the app is torn down.
  end_process(code.value());
}

} // namespace lib
