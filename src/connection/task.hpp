#pragma once
// The long-lived relay connection: connect, serve requests one at a time, reconnect with backoff,
// end on the stop signal.
#include "config/app_config.hpp"
#include "connection/app_handle.hpp"
#include "platform/runtime.hpp"

#include <memory>
#include <string_view>

namespace connection {

platform::Task<void> run(std::shared_ptr<AppHandle> app, config::AppConfig config,
                         platform::StopReceiver shutdown_rx);

// Emits "connection-status" and sets the tray tooltip to match.
void set_status(AppHandle& app, std::string_view status);

} // namespace connection
