/*
 * Runs a TLS WebSocket server on the loopback interface for the app to connect to, with all
 * network work on the LoopbackServer's io_context thread. serve accepts each connection, makes it
 * the target of later sends, and queues every text message it reads. The test thread waits on the
 * shared condition variable in wait_for_connection and next_text. send hands texts to the io
 * thread with asio::post, so the outgoing queue, the current stream and the writing flag are
 * touched only there, and write_queued sends them one at a time.
 */
#include "bulk_peer.hpp"

#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

namespace drills {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// co_await then yields the error code in a tuple instead of throwing, so each step checks it
// inline.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Stream = websocket::stream<ssl::stream<tcp::socket>>;

} // namespace

struct BulkPeer::State {
  State() {
    // The certificate is installed before the server starts, so every accepted connection can
    // complete the TLS handshake.
    test_support::use_server_identity(tls, test_support::ServerCertificate::Trusted);
    server.start([this](tcp::socket socket) { return serve(std::move(socket)); });
  }

  // Stops the server before any member is destroyed, so no running coroutine uses a destroyed
  // member.
  ~State() { server.stop(); }

  // --- on the peer's thread --------------------------------------------------------------------

  asio::awaitable<void> serve(tcp::socket socket) {
    // Turns off Nagle's algorithm, so small messages are sent without delay.
    socket.set_option(tcp::no_delay(true));
    auto stream = std::make_shared<Stream>(std::move(socket), tls);
    // A failed TLS handshake or WebSocket accept drops the connection without touching shared
    // state.
    if (auto [error] =
            co_await stream->next_layer().async_handshake(ssl::stream_base::server, use_tuple);
        error)
      co_return;
    if (auto [error] = co_await stream->async_accept(use_tuple); error)
      co_return;
    // Zero lifts the size limit on incoming messages.
    stream->read_message_max(0);
    // The newest connection becomes the one send writes to.
    current = stream;
    {
      std::lock_guard lock(mutex);
      connected = true;
      // ended is cleared so next_text waits for this connection's messages.
      ended = false;
    }
    changed.notify_all();
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, n] = co_await stream->async_read(buffer, use_tuple);
      // The lock is taken only after the read completes, so it is never held across a co_await.
      std::lock_guard lock(mutex);
      if (error) {
        // Setting ended lets next_text return nullopt at once instead of waiting out its timeout.
        ended = true;
        changed.notify_all();
        co_return;
      }
      // Binary messages are read and dropped.
      if (stream->got_text()) {
        received.push_back(beast::buffers_to_string(buffer.data()));
        changed.notify_all();
      }
    }
  }

  asio::awaitable<void> write_queued(std::shared_ptr<Stream> stream) {
    // While this is set, send starts no second writer, so only one write is in progress on the
    // stream at a time.
    writing = true;
    while (!outgoing.empty()) {
      std::string text = std::move(outgoing.front());
      outgoing.pop_front();
      stream->text(true);
      if (auto [error, n] = co_await stream->async_write(asio::buffer(text), use_tuple); error)
        outgoing.clear();
    }
    writing = false;
  }

  ssl::context tls{ssl::context::tls_server};
  test_support::LoopbackServer server;
  // io and port are initialized from server, so they must be declared after it.
  asio::io_context& io = server.io();
  const std::uint16_t port = server.port();

  // Used on the peer's thread only.
  std::shared_ptr<Stream> current;
  std::deque<std::string> outgoing;
  bool writing = false;

  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool ended = false;
  std::deque<std::string> received;
};

BulkPeer::BulkPeer() {
  // Writing to a socket the app has closed must give an error, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // State, and with it the server, is created only after SIGPIPE is ignored.
  state_ = std::make_unique<State>();
}

// Defaulted here, where State is a complete type, as unique_ptr's destructor requires.
BulkPeer::~BulkPeer() = default;

std::string BulkPeer::wss_base() const {
  return "wss://localhost:" + std::to_string(state_->port);
}

bool BulkPeer::wait_for_connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Returns false on timeout. connected stays true after the connection ends, because only ended
  // is set then.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->connected; });
}

void BulkPeer::send(std::vector<std::string> texts) {
  // Runs on the io thread; the raw pointer stays valid while the State lives.
  asio::post(state_->io, [state = state_.get(), texts = std::move(texts)]() mutable {
    for (auto& text : texts)
      state->outgoing.push_back(std::move(text));
    // A writer starts only when a connection exists and no write is already running.
    if (state->current && !state->writing)
      asio::co_spawn(state->io, state->write_queued(state->current), asio::detached);
  });
}

std::optional<std::string> BulkPeer::next_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout,
                           [&] { return !state_->received.empty() || state_->ended; });
  // Messages received before the end are still returned first; nullopt means a timeout or an ended
  // connection with nothing left.
  if (state_->received.empty())
    return std::nullopt;
  std::string text = std::move(state_->received.front());
  state_->received.pop_front();
  return text;
}

} // namespace drills
