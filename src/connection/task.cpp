#include "connection/task.hpp"

#include "config/relay.hpp"
#include "connection/handler.hpp"
#include "connection/relay_session.hpp"
#include "connection/rpc.hpp"
#include "connection/stop_signal.hpp"
#include "platform/net/websocket.hpp"

#include <optional>
#include <unistd.h>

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

using RelayStop = StopSignal<WebSocket>;

enum class SessionEnd { Lost, Stopped };

// The read loop of one connection: requests are served one at a time, in order.
Task<SessionEnd> serve(WebSocket& socket, AppHandle& app, const config::AppConfig& config,
                       RelayStop& stop) {
  SessionEnabled session_enabled;
  for (;;) {
    auto message = co_await stop.select_message_or_stop(socket);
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

namespace {

// One connection attempt and, when it succeeds, the session on it, up to the status that ends it.
// A successful connection sets the backoff back to its start.
Task<SessionEnd> connect_and_serve(const std::string& wss_base, AppHandle& app,
                                   const config::AppConfig& config, RelayStop& stop,
                                   std::uint64_t& backoff_ms, const Connector& connector) {
  set_status(app, "connecting");
  // Whatever the attempt throws is a failed attempt too.
  platform::Result<WebSocket> connected = platform::Err{""};
  try {
    const std::string address = relay_address(wss_base, config.token);
    auto attempt = connector ? connector(address, connect_time_limit, close_time_limit)
                             : WebSocket::connect(address, connect_time_limit, close_time_limit);
    connected = co_await std::move(attempt);
  } catch (const std::exception& error) {
    connected = platform::Err{error.what()};
  }
  if (!connected) {
    write_error_line("[ws] connection failed: " + connected.error());
    set_status(app, "disconnected");
    co_return SessionEnd::Lost;
  }
  backoff_ms = initial_backoff_ms;
  set_status(app, "connected");
  WebSocket socket = std::move(connected).value();
  const SessionEnd end = co_await serve(socket, app, config, stop);
  if (end == SessionEnd::Stopped)
    (void)co_await socket.close(close_time_limit);
  set_status(app, "disconnected");
  co_return end;
}

} // namespace

Task<void> run_relay_connection(std::string wss_base, std::shared_ptr<AppHandle> app,
                                config::AppConfig config, platform::StopReceiver shutdown_rx,
                                BackoffWait backoff_wait, Connector connector) {
  RelayStop stop(co_await asio::this_coro::executor, std::move(shutdown_rx), close_time_limit);
  std::uint64_t backoff_ms = initial_backoff_ms;
  for (;;) {
    SessionEnd end = SessionEnd::Lost;
    // Whatever goes wrong inside one connection (say memory for a huge reply runs out) ends that
    // connection like a read error; the task itself goes on and connects again.
    try {
      end = co_await connect_and_serve(wss_base, *app, config, stop, backoff_ms, connector);
    } catch (const std::exception& error) {
      write_error_line(std::string("[ws] error: ") + error.what());
      set_status(*app, "disconnected");
    }
    if (end == SessionEnd::Stopped)
      co_return;
    const std::uint64_t delay_ms = backoff_ms;
    backoff_ms = next_backoff_ms(delay_ms);
    const std::chrono::nanoseconds wait =
        backoff_wait ? backoff_wait(delay_ms) : std::chrono::milliseconds(delay_ms);
    if (!co_await stop.select_backoff_or_stop(wait))
      co_return;
  }
}

Task<void> run(std::shared_ptr<AppHandle> app, config::AppConfig config,
               platform::StopReceiver shutdown_rx) {
  co_await run_relay_connection(config::relay_wss_base(), std::move(app), std::move(config),
                                std::move(shutdown_rx));
}

} // namespace connection
