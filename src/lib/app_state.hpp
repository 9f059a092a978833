#pragma once
// The shell's shared state. Each field has its own lock, held for one read or one update and never
// across a wait; no code holds both.
#include "config/app_config.hpp"
#include "platform/runtime.hpp"

#include <mutex>
#include <optional>

namespace lib {

struct AppState {
  // The current settings; none while the device is not registered.
  std::mutex config_mutex;
  std::optional<config::AppConfig> config;

  // The stop-channel sender of the running connection task.
  std::mutex shutdown_mutex;
  std::optional<platform::StopSender> shutdown_tx;
};

} // namespace lib
