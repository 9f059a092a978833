#include "connection/task.hpp"

#include "config/relay.hpp"
#include "connection/handler.hpp"
#include "connection/relay_session.hpp"
#include "connection/rpc.hpp"
#include "platform/net/websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <unistd.h>
#include <variant>

namespace connection {
namespace {

namespace asio = boost::asio;
using platform::Task;
using platform::net::WebSocket;

// One write per line, so that lines from several threads never mix; a failure drops the line.
void write_error_line(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// The stop signal as the task's two waits see it. A watcher takes the message out of the channel
// (or sees it closed) whenever it comes, remembers it and wakes a wait in progress; so a wait
// that is abandoned because the other side came first never loses the signal, and one that comes
// while the task is busy takes effect at the next wait.
class StopSignal {
public:
  // `executor` is the task's own (its strand), where the watcher runs too.
  StopSignal(const asio::any_io_executor& executor, platform::StopReceiver receiver)
      : state_(std::make_shared<State>(executor)) {
    asio::co_spawn(
        executor,
        [](platform::StopReceiver receiver, std::shared_ptr<State> state) -> Task<void> {
          co_await receiver.receive();
          state->seen = true;
          state->wake.cancel();
        }(std::move(receiver), state_),
        asio::detached);
  }

  // `operation`'s result, or nullopt when the stop signal came first (or had come already). When
  // both are ready, either may be taken.
  template <class T> Task<std::optional<T>> or_stop(Task<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    if (state_->seen)
      co_return std::nullopt;
    auto first = co_await (std::move(operation) ||
                           state_->wake.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0)
      co_return std::move(std::get<0>(first));
    co_return std::nullopt;
  }

  // Sleeps `delay`; false when the stop signal ended the sleep.
  Task<bool> sleep_or_stop(std::chrono::milliseconds delay) {
    auto slept = co_await or_stop([](std::chrono::milliseconds delay) -> Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return true;
    }(delay));
    co_return slept.has_value();
  }

private:
  struct State {
    explicit State(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake; // never expires; cancelled when the signal comes
    bool seen = false;
  };

  std::shared_ptr<State> state_;
};

enum class SessionEnd { Lost, Stopped };

// The read loop of one connection: requests are served one at a time, in order.
Task<SessionEnd> serve(WebSocket& socket, AppHandle& app, const config::AppConfig& config,
                       StopSignal& stop) {
  SessionEnabled session_enabled;
  for (;;) {
    auto message = co_await stop.or_stop(socket.next());
    if (!message)
      co_return SessionEnd::Stopped;
    switch (message->kind) {
    case WebSocket::Message::Kind::Text: {
      auto request = RpcRequest::deserialize(message->data);
      if (!request)
        break;
      std::string answer =
          co_await handle_request(std::move(request).value(), app, config, session_enabled);
      // A lost answer is not repeated; the next read reports a broken connection.
      (void)co_await socket.send_text(std::move(answer));
      break;
    }
    case WebSocket::Message::Kind::Binary:
      break;
    case WebSocket::Message::Kind::Closed:
      co_return SessionEnd::Lost;
    case WebSocket::Message::Kind::Failed:
      write_error_line("[ws] error: " + message->data);
      co_return SessionEnd::Lost;
    }
  }
}

} // namespace

void set_status(AppHandle& app, std::string_view status) {
  app.emit("connection-status", platform::json::Value(std::string(status)));
  if (status == "connected")
    app.set_tray_tooltip("Corvane \u2014 Connected");
  else if (status == "connecting")
    app.set_tray_tooltip("Corvane \u2014 Connecting\u2026");
  else
    app.set_tray_tooltip("Corvane \u2014 Disconnected");
}

Task<void> run_relay_connection(std::string wss_base, std::shared_ptr<AppHandle> app,
                                config::AppConfig config, platform::StopReceiver shutdown_rx) {
  StopSignal stop(co_await asio::this_coro::executor, std::move(shutdown_rx));
  std::uint64_t backoff_ms = initial_backoff_ms;
  for (;;) {
    set_status(*app, "connecting");
    auto connected =
        co_await WebSocket::connect(relay_address(wss_base, config.token), connect_time_limit);
    if (!connected) {
      write_error_line("[ws] connection failed: " + connected.error());
      set_status(*app, "disconnected");
    } else {
      backoff_ms = initial_backoff_ms;
      set_status(*app, "connected");
      WebSocket socket = std::move(connected).value();
      if (co_await serve(socket, *app, config, stop) == SessionEnd::Stopped) {
        (void)co_await socket.close(close_time_limit);
        set_status(*app, "disconnected");
        co_return;
      }
      set_status(*app, "disconnected");
    }
    const std::uint64_t delay_ms = backoff_ms;
    backoff_ms = next_backoff_ms(delay_ms);
    if (!co_await stop.sleep_or_stop(std::chrono::milliseconds(delay_ms)))
      co_return;
  }
}

Task<void> run(std::shared_ptr<AppHandle> app, config::AppConfig config,
               platform::StopReceiver shutdown_rx) {
  co_await run_relay_connection(config::relay_wss_base(), std::move(app), std::move(config),
                                std::move(shutdown_rx));
}

} // namespace connection
