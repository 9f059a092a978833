#pragma once
// The pieces of the connection task: the relay address, the reconnection delays, and the task's
// body against any relay base address (connection::run passes the compiled-in one; tests pass a
// relay stand-in's).
#include "config/app_config.hpp"
#include "connection/app_handle.hpp"
#include "platform/net/websocket.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace connection {

// The bytes A-Z a-z 0-9 - . _ ~ as they are; every other byte as %XX, upper-case hex.
std::string percent_encode(std::string_view text);

// "{wss_base}/ws?token={token, percent-encoded}".
std::string relay_address(std::string_view wss_base, std::string_view token);

// The delay after the one given: twice as long, but at most 30 s. The first delay is
// initial_backoff_ms, and it returns there after every successful connect.
inline constexpr std::uint64_t initial_backoff_ms = 1000;
std::uint64_t next_backoff_ms(std::uint64_t delay_ms);

// A relay that stalls cannot hold up the task for ever: a connection attempt (resolve, TCP, TLS
// and WebSocket handshakes) and the closing handshake after a stop are bounded.
inline constexpr std::chrono::seconds connect_time_limit{30};
inline constexpr std::chrono::seconds close_time_limit{5};

// Turns a backoff delay into the time actually waited. Empty: the delay itself, as the app waits.
// Drills shorten it (and may note each delay) so that hundreds of reconnections fit in seconds.
// Called on the task's strand.
using BackoffWait = std::function<std::chrono::nanoseconds(std::uint64_t delay_ms)>;

// Opens the connection of one attempt, with the arguments of platform::net::WebSocket::connect.
// Empty: WebSocket::connect itself, as the app does. Tests wrap it to make an attempt fail in
// ways that a relay cannot cause. Called on the task's strand.
using Connector = std::function<platform::Task<platform::Result<platform::net::WebSocket>>(
    std::string address, std::chrono::milliseconds limit, std::chrono::milliseconds close_limit)>;

// The whole connection task against `wss_base` ("wss://host[:port]").
platform::Task<void> run_relay_connection(std::string wss_base, std::shared_ptr<AppHandle> app,
                                          config::AppConfig config,
                                          platform::StopReceiver shutdown_rx,
                                          BackoffWait backoff_wait = {}, Connector connector = {});

} // namespace connection
