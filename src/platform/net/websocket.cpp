#include "platform/net/websocket.hpp"

#include "platform/net/address.hpp"
#include "platform/net/tcp_keepalive.hpp"
#include "platform/net/tls.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <string_view>

namespace platform::net {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t large_message_bytes = 1 << 20;

// The TLS stream under the WebSocket. It differs from its base only in how it ends: Beast finds
// the async_teardown below in place of its own for TLS streams, and that one bounds the TLS
// shutdown and the end of TCP that follow every closing handshake.
//
// Beast's own timeouts do not cover them all. Its handshake timeout is armed for a close that we
// start (async_close), but a read that answers the peer's Close, or fails the connection after
// an unreadable frame, closes and tears down inside the read with no timer armed; its idle
// timeout would end quiet connections or send pings of its own. A peer that never answers
// close_notify would hold such a read for ever.
class TlsStream : public ssl::stream<tcp::socket> {
public:
  TlsStream(const asio::any_io_executor& executor, ssl::context& context,
            std::chrono::milliseconds teardown_limit)
      : ssl::stream<tcp::socket>(executor, context), teardown_limit_(teardown_limit) {}

  std::chrono::milliseconds teardown_limit() const { return teardown_limit_; }

private:
  std::chrono::milliseconds teardown_limit_;
};

// Runs Beast's teardown of the TLS stream under a watchdog that closes the socket when the limit
// passes. That end counts as a clean one: the closing handshake has been done on our side, and
// the read that ran it then reports what ended the connection (the peer's Close, or the frame
// that could not be read) rather than the cut.
class BoundedTeardown {
public:
  BoundedTeardown(beast::role_type role, TlsStream& stream)
      : role_(role), stream_(stream), watch_(std::make_shared<Watch>(stream.get_executor())) {}

  template <class Self> void operator()(Self& self) {
    watch_->timer.expires_after(stream_.teardown_limit());
    watch_->timer.async_wait([watch = watch_, &stream = stream_](error_code error) {
      // Once the teardown has ended, the stream may be gone.
      if (error || watch->ended)
        return;
      watch->timed_out = true;
      error_code ignored;
      beast::get_lowest_layer(stream).close(ignored);
    });
    beast::async_teardown(role_, static_cast<ssl::stream<tcp::socket>&>(stream_), std::move(self));
  }

  template <class Self> void operator()(Self& self, error_code error) {
    watch_->ended = true;
    watch_->timer.cancel();
    self.complete(watch_->timed_out ? error_code() : error);
  }

private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool ended = false;
    bool timed_out = false;
  };

  beast::role_type role_;
  TlsStream& stream_;
  std::shared_ptr<Watch> watch_;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  asio::async_compose<TeardownHandler, void(error_code)>(BoundedTeardown(role, stream), handler,
                                                         stream);
}

} // namespace

struct WebSocket::Impl {
  Impl(const asio::any_io_executor& executor, std::chrono::milliseconds close_limit)
      : context(make_client_context()), ws(executor, context, close_limit),
        close_ended(executor, asio::steady_timer::time_point::max()) {}

  // Ends every pending operation.
  void shut() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  ssl::context context;
  websocket::stream<TlsStream> ws;
  beast::flat_buffer buffer; // kept between reads so that its storage is reused
  bool close_started = false;
  std::optional<Result<void>> close_result;
  asio::steady_timer close_ended; // never expires; cancelled when the closing handshake has ended
};

namespace {

// The state a connection attempt shares with its watchdog timer.
struct Attempt {
  Attempt(const asio::any_io_executor& executor, std::chrono::milliseconds close_limit)
      : impl(std::make_shared<WebSocket::Impl>(executor, close_limit)), resolver(executor) {}

  std::shared_ptr<WebSocket::Impl> impl;
  tcp::resolver resolver;
  bool timed_out = false;
};

} // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

WebSocket::~WebSocket() {
  if (impl_)
    impl_->shut();
}

Task<Result<WebSocket>> WebSocket::connect(std::string address_text,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds close_limit) {
  const auto address = parse_address(address_text, "wss://");
  if (!address)
    co_return Err{"the address is not a wss:// address"};

  const auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(executor, close_limit);
  auto& ws = attempt->impl->ws;
  asio::steady_timer watchdog(executor, limit);
  watchdog.async_wait([attempt](error_code error) {
    if (error)
      return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    attempt->impl->shut();
  });
  auto failure = [&](const error_code& error) -> Err {
    if (attempt->timed_out)
      return Err{"the connection attempt timed out after " + std::to_string(limit.count() / 1000) +
                 " s"};
    return Err{error.message()};
  };

  auto [resolve_error, endpoints] =
      co_await attempt->resolver.async_resolve(address->host, address->port, use_tuple);
  if (resolve_error)
    co_return failure(resolve_error);

  auto& socket = beast::get_lowest_layer(ws);
  if (auto [error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple); error)
    co_return failure(error);
  error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);
  guard_against_dead_path(socket.native_handle());

  if (!prepare_client_stream(ws.next_layer(), address->host))
    co_return Err{"the host name cannot be used for TLS"};
  if (auto [error] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
      error)
    co_return failure(error);

  // A client masks what it sends a buffer's worth at a time, each piece written to TLS on its
  // own: a screenshot's megabytes in Beast's default 4 KiB pieces cost hundreds of writes.
  ws.write_buffer_bytes(64 * 1024);
  const std::string host_field =
      address->port == "443" ? address->host : address->host + ":" + address->port;
  websocket::response_type response;
  if (auto [error] = co_await ws.async_handshake(response, host_field, address->target, use_tuple);
      error) {
    if (error == websocket::error::upgrade_declined && !attempt->timed_out)
      co_return Err{error.message() + " (HTTP " + std::to_string(response.result_int()) + ")"};
    co_return failure(error);
  }
  watchdog.cancel();
  if (attempt->timed_out)
    co_return failure({});
  co_return WebSocket(attempt->impl);
}

Task<WebSocket::Message> WebSocket::next() {
  auto impl = impl_;
  impl->buffer.clear();
  // A rare large message should not pin its storage for the rest of the connection.
  if (impl->buffer.capacity() > large_message_bytes)
    impl->buffer.shrink_to_fit();
  auto [error, size] = co_await impl->ws.async_read(impl->buffer, use_tuple);
  if (!error)
    co_return Message{impl->ws.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                      beast::buffers_to_string(impl->buffer.data())};
  if (error == websocket::error::closed)
    co_return Message{Message::Kind::Closed, {}};
  co_return Message{Message::Kind::Failed, error.message()};
}

Task<Result<void>> WebSocket::send_text(std::string text) {
  impl_->ws.text(true);
  auto [error, size] = co_await impl_->ws.async_write(asio::buffer(text), use_tuple);
  if (error)
    co_return Err{error.message()};
  co_return Result<void>();
}

void WebSocket::start_close(std::chrono::milliseconds limit) {
  if (impl_->close_started)
    return;
  impl_->close_started = true;
  asio::co_spawn(
      impl_->ws.get_executor(),
      [](std::shared_ptr<Impl> impl, std::chrono::milliseconds limit) -> Task<void> {
        // Shutting the socket ends the closing handshake, and a read that waits along with it.
        asio::steady_timer watchdog(impl->ws.get_executor(), limit);
        watchdog.async_wait([impl](error_code error) {
          if (!error)
            impl->shut();
        });
        // A default close_reason sends a Close frame with an empty body: no status code.
        auto [error] = co_await impl->ws.async_close(websocket::close_reason(), use_tuple);
        watchdog.cancel();
        impl->shut();
        impl->close_result = error ? Result<void>(Err{error.message()}) : Result<void>();
        impl->close_ended.cancel();
      }(impl_, limit),
      asio::detached);
}

Task<Result<void>> WebSocket::close(std::chrono::milliseconds limit) {
  auto impl = impl_;
  start_close(limit);
  if (!impl->close_result)
    co_await impl->close_ended.async_wait(use_tuple);
  co_return *impl->close_result;
}

} // namespace platform::net
