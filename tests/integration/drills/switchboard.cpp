/*
 * Accepts TCP connections on loopback and gives each one a route: the next queued Route, or
 * forwarding to the default port. route counts the connection and pops the route under the mutex
 * it shares with route_next and accepted. serve then does one of three things: reads the first
 * bytes and resets, waits and then connects, or connects at once. On a connection it splices the
 * two sockets with two pump coroutines, one per direction. Both pumps hold the sockets through
 * shared_ptr, so each socket lives until both directions have ended.
 */
#include "switchboard.hpp"

#include "support/loopback_server.hpp"

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <mutex>
#include <thread>

namespace drills {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Awaited operations hand back their error code in a tuple instead of throwing, so each failure
// can be turned into a reset.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Linger on with a zero timeout makes close send a TCP reset instead of an orderly end of stream.
// Errors are ignored because the socket may already be closed.
void reset(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Copies one direction until it ends: an end of stream becomes a shutdown of the other side's
// sending half, any failure a reset of both.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto [error, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
    // Bytes that were read are written on before the error is checked, so data that arrives
    // together with an end of stream still gets through.
    if (n > 0) {
      if (auto [write_error, written] =
              co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_tuple);
          write_error) {
        reset(*to);
        reset(*from);
        co_return;
      }
    }
    if (error == asio::error::eof) {
      error_code ignored;
      // Half-close: the far side sees an end of stream while the other direction keeps flowing.
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) {
      reset(*to);
      reset(*from);
      co_return;
    }
  }
}

} // namespace

struct Switchboard::State {
  explicit State(std::uint16_t default_port) : default_port(default_port) {
    server.start([this](tcp::socket socket) { return route(std::move(socket)); });
  }

  ~State() { server.stop(); }

  // Each connection takes the next scripted route, or is forwarded to the default port.
  asio::awaitable<void> route(tcp::socket socket) {
    Route chosen{Route::Kind::Forward, default_port, {}};
    {
      std::lock_guard lock(mutex);
      ++accepted;
      if (!routes.empty()) {
        chosen = routes.front();
        routes.pop_front();
      }
    }
    co_await serve(std::move(socket), chosen);
  }

  asio::awaitable<void> serve(tcp::socket client, Route route) {
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    // Reading once lets the client's first TLS bytes arrive before the reset, so the client fails
    // in the middle of its handshake and not at connect.
    if (route.kind == Route::Kind::DropDuringHandshake) {
      std::array<char, 4096> hello;
      co_await client.async_read_some(asio::buffer(hello), use_tuple);
      reset(client);
      co_return;
    }
    if (route.kind == Route::Kind::ForwardAfterDelay) {
      asio::steady_timer timer(io, route.delay);
      co_await timer.async_wait(use_tuple);
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), route.port);
    // If the target port can't be reached, the client gets a reset instead of an end of stream.
    if (auto [error] = co_await upstream->async_connect(target, use_tuple); error) {
      reset(client);
      co_return;
    }
    upstream->set_option(tcp::no_delay(true), ignored);
    auto downstream = std::make_shared<tcp::socket>(std::move(client));
    asio::co_spawn(io, pump(downstream, upstream), asio::detached);
    // serve returns right after spawning; the two pumps run detached on the server's io_context.
    asio::co_spawn(io, pump(upstream, downstream), asio::detached);
  }

  std::uint16_t default_port;
  test_support::LoopbackServer server;
  // io and port are taken from server, so server must stay declared before them.
  asio::io_context& io = server.io();
  const std::uint16_t port = server.port();

  mutable std::mutex mutex;
  std::deque<Route> routes;
  std::size_t accepted = 0;
};

Switchboard::Switchboard(std::uint16_t default_port)
    : state_(std::make_unique<State>(default_port)) {}

Switchboard::~Switchboard() = default;

std::uint16_t Switchboard::port() const {
  return state_->port;
}

void Switchboard::route_next(Route route) {
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back(route);
}

std::size_t Switchboard::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

} // namespace drills
