#include "lib/registration.hpp"

#include "config/register.hpp"
#include "connection/task.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace lib {

namespace asio = platform::asio;

platform::Task<platform::Result<config::AppConfig>>
register_device(std::shared_ptr<connection::AppHandle> app, AppState& state) {
  auto registered = co_await config::register_device();
  config::AppConfig record = CO_TRY(std::move(registered));

  platform::Result<void> saved;
  {
    // Held across the write so that this save cannot interleave with the permission commands'.
    std::lock_guard lock(state.config_mutex);
    state.config = record.clone();
    saved = record.save();
  }
  CO_TRY(std::move(saved));

  start_connection(std::move(app), state);
  co_return record;
}

void start_connection(std::shared_ptr<connection::AppHandle> app, AppState& state) {
  auto& runtime = platform::Runtime::current();
  auto [sender, receiver] = platform::make_stop_channel(runtime.executor());
  {
    std::lock_guard lock(state.shutdown_mutex);
    if (state.shutdown_tx) {
      state.shutdown_tx->try_send();
      state.shutdown_tx.reset();
    }
    state.shutdown_tx = std::move(sender);
  }

  std::optional<config::AppConfig> settings;
  {
    std::lock_guard lock(state.config_mutex);
    if (state.config)
      settings = state.config->clone();
  }
  if (!settings)
    return;
  runtime.spawn(
      registered_connection_task(std::move(app), std::move(*settings), std::move(receiver)));
}

platform::Task<void> startup_connection_task(std::shared_ptr<connection::AppHandle> app,
                                             AppState& state, config::AppConfig config) {
  asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await delay.async_wait(asio::use_awaitable);

  auto [sender, receiver] = platform::make_stop_channel(platform::Runtime::current().executor());
  bool registration_won = false;
  {
    std::lock_guard lock(state.shutdown_mutex);
    // A sender stored meanwhile belongs to a registration, whose task has newer settings.
    registration_won = state.shutdown_tx.has_value();
    if (!registration_won)
      state.shutdown_tx = std::move(sender);
  }
  if (registration_won)
    co_return;

  co_await connection::run(std::move(app), std::move(config), std::move(receiver));
}

platform::Task<void> registered_connection_task(std::shared_ptr<connection::AppHandle> app,
                                                config::AppConfig config,
                                                platform::StopReceiver shutdown_rx) {
  co_await connection::run(std::move(app), std::move(config), std::move(shutdown_rx));
}

} // namespace lib
