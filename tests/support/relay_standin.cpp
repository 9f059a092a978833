/*
 * A TLS server that stands in for the relay in tests. It answers /auth/register with scripted
 * replies, and it sends each /mcp POST as WebSocket text to the newest accepted WebSocket
 * connection; for a request with an id, the text that comes back with the same JSON-RPC id becomes
 * the HTTP response. Everything that arrives is recorded. The coroutines run on the
 * LoopbackServer's thread. Test threads read the logs under `State::mutex` and wait on `changed`,
 * and they push work onto the server's thread through `act`, blocking until it finishes.
 * `current`, `silenced` and `mcp_waiting` are touched only from the server's thread.
 */
#include "support/relay_standin.hpp"

#include "support/loopback_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Awaited operations hand back their error code in a tuple instead of throwing, so each step can
// check it and end the session without an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = ssl::stream<tcp::socket>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using ReplyChannel = asio::experimental::channel<void(error_code, std::string)>;

// Shared by the read loop, `act` operations and the control callback; it stays alive while any of
// them holds it.
struct WsConnection {
  // Both channels have room for one value: `write_lock` acts as a mutex, and `read_loop_ended`
  // carries a single signal.
  explicit WsConnection(TlsStream tls)
      : ws(std::move(tls)), write_lock(ws.get_executor(), 1),
        read_loop_ended(ws.get_executor(), 1) {}

  websocket::stream<TlsStream> ws;
  // The connection's position among accepted upgrades, set by add_upgrade; every WsItem it
  // produces carries it.
  std::size_t index = 0;
  // Turned false by the read loop on its first error; `act` and forward_mcp refuse a closed
  // connection.
  bool open = true;
  // A full channel means a write is under way: Beast allows one write at a time.
  asio::experimental::channel<void(error_code)> write_lock;
  // Going silent: the read loop is cancelled through `stop_reading` and says when it has ended.
  bool silent = false;
  asio::cancellation_signal stop_reading;
  asio::experimental::channel<void(error_code)> read_loop_ended;
};

// One unmasked frame from the server, as RFC 6455 lays it out.
std::string server_frame(std::uint8_t opcode, std::string_view payload) {
  // 0x80 is the FIN bit; the mask bit is left clear because server frames are unmasked. Close code
  // 1000 gives bytes 0x88 0x02 0x03 0xE8.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  // Lengths below 126 fit in the second byte. Otherwise the marker 126 is followed by a two-byte
  // big-endian length: 300 bytes gives 126, 0x01, 0x2C.
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame += payload;
  return frame;
}

// The head of an interim reply; Early Hints carry a header of their own, as they do in use.
std::string interim_head(unsigned status) {
  // Any other status is sent with the reason "Interim".
  const char* reason = status == 100   ? "Continue"
                       : status == 102 ? "Processing"
                       : status == 103 ? "Early Hints"
                                       : "Interim";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 103)
    head += "Link: </main.js>; rel=preload; as=script\r\n";
  // The empty line ends the interim head.
  return head + "\r\n";
}

std::string percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow: "a%2Bb" becomes "a+b", while a trailing
    // "%2" is kept as it is. '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 &&
        digit(text[i + 2]) >= 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns the raw value of the first "token=" pair: "/ws?a=1&token=x%20y" gives "x%20y". It
// returns empty when there is no query or no such pair.
std::string query_token(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos)
    return {};
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    if (pair.starts_with("token="))
      return std::string(pair.substr(6));
    if (end == std::string_view::npos)
      break;
    rest = rest.substr(end + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::vector<std::pair<std::string, std::string>> headers_of(const Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : request)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

Response make_response(const Request& request, unsigned status, std::string body,
                       std::string_view content_type) {
  // The reply uses the request's HTTP version.
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "relay-standin");
  // Content-Type is set only when there is a body.
  if (!body.empty())
    response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  // prepare_payload sets Content-Length from the body.
  response.prepare_payload();
  return response;
}

} // namespace

struct RelayStandIn::State {
  // The constructor body runs only after every member is initialised, so connections accepted from
  // `start` onward find all the state ready.
  explicit State(RelayOptions options) : server(options.port) {
    use_server_identity(tls, options.certificate);
    server.start([this](tcp::socket socket) { return session(std::move(socket)); });
  }

  // Member destructors run only after this body, so the server is stopped while the members it
  // uses still exist.
  ~State() { server.stop(); }

  // --- on the server's thread ------------------------------------------------------------------

  asio::awaitable<void> session(tcp::socket socket) {
    // Turns off Nagle's delay so that small frames leave at once.
    socket.set_option(tcp::no_delay(true));
    TlsStream stream(std::move(socket), tls);
    if (auto [error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple); error)
      co_return;
    // Kept across requests, because a read may already hold bytes of the next pipelined request.
    beast::flat_buffer buffer;
    for (;;) {
      Request request;
      if (auto [error, n] = co_await http::async_read(stream, buffer, request, use_tuple); error)
        co_return;
      // An upgrade takes over the stream for good; the session ends when that WebSocket ends.
      if (websocket::is_upgrade(request)) {
        co_await serve_websocket(std::move(stream), std::move(request));
        co_return;
      }
      std::vector<unsigned> interim;
      Response response = co_await serve_http(request, interim);
      // Interim heads are written raw, ahead of the final response.
      for (const unsigned status : interim) {
        const std::string head = interim_head(status);
        if (auto [error, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
            error)
          co_return;
      }
      if (auto [error, n] = co_await http::async_write(stream, response, use_tuple); error)
        co_return;
      // Further requests are served on the same connection while keep-alive holds.
      if (!response.keep_alive())
        break;
    }
    // A peer that never answers the close_notify must not keep the session alive.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(io, std::chrono::seconds(2));
    // Whichever operation finishes first cancels the other, so the shutdown waits at most 2
    // seconds.
    co_await (stream.async_shutdown(use_tuple) || limit.async_wait(use_tuple));
  }

  // Fills `interim` with the statuses of interim replies to send before the response.
  asio::awaitable<Response> serve_http(const Request& request, std::vector<unsigned>& interim) {
    {
      std::lock_guard lock(mutex);
      // Every request is logged before it is routed, 404s included, and waiters on `changed` are
      // woken.
      http_log.push_back({std::string(request.method_string()), std::string(request.target()),
                          headers_of(request), request.body(), StandInClock::now()});
    }
    changed.notify_all();

    const std::string_view path = path_of(request.target());
    if (path == "/auth/register" && request.method() == http::verb::post) {
      // Used only when no reply is queued; queued replies are used up one per request, oldest
      // first.
      HttpReply reply{200, R"({"token":"test-token","username":"test-user","plan":"free"})"};
      {
        std::lock_guard lock(mutex);
        if (!register_replies.empty()) {
          reply = std::move(register_replies.front());
          register_replies.pop_front();
        }
      }
      interim = reply.interim;
      co_return make_response(request, reply.status, reply.body, reply.content_type);
    }
    if (path == "/mcp") {
      if (request.method() != http::verb::post) {
        // Any method other than POST gets 405 with an Allow header.
        Response response = make_response(request, 405, "", "");
        response.set(http::field::allow, "POST");
        co_return response;
      }
      co_return co_await forward_mcp(request);
    }
    co_return make_response(request, 404, "not found", "text/plain");
  }

  asio::awaitable<Response> forward_mcp(const Request& request) {
    const auto message = nlohmann::json::parse(request.body(), nullptr, false);
    // Bodies that do not parse, or that parse to something other than an object (an array, say),
    // get 400.
    if (message.is_discarded() || !message.is_object())
      co_return make_response(request, 400, "not a JSON-RPC message", "text/plain");
    auto connection = current.lock();
    // 503 when no WebSocket has been accepted, when the newest one has gone, or when it has ended.
    if (!connection || !connection->open)
      co_return make_response(request, 503, "the app is not connected", "text/plain");

    // A message without an id is a notification: it is passed on and acknowledged with 202 without
    // waiting.
    if (!message.contains("id")) {
      co_await write_text(*connection, request.body());
      co_return make_response(request, 202, "", "");
    }
    // The key is the id's JSON text, so the ids 1 and "1" give different keys ("1" versus
    // "\"1\"").
    const std::string key = message["id"].dump();
    // With room for one value, answer_mcp's try_send succeeds even before this side starts to
    // receive.
    auto answer = std::make_shared<ReplyChannel>(io, 1);
    // The entry is registered before the write, since the read loop may receive the answer while
    // the write is still suspended. A second request with the same id replaces the first one's
    // entry.
    mcp_waiting[key] = answer;
    co_await write_text(*connection, request.body());
    // Resumes with the matching text, or with an error when the read loop ends.
    auto [error, text] = co_await answer->async_receive(use_tuple);
    mcp_waiting.erase(key);
    if (error)
      co_return make_response(request, 502, "the app's connection ended", "text/plain");
    co_return make_response(request, 200, std::move(text), "application/json");
  }

  asio::awaitable<void> write_text(WsConnection& connection, const std::string& text) {
    // Takes the write lock, so this write never overlaps another write on the connection.
    co_await locked(connection, [&]() -> asio::awaitable<void> {
      connection.ws.text(true);
      co_await connection.ws.async_write(asio::buffer(text), asio::use_awaitable);
    });
  }

  template <class Op> asio::awaitable<void> locked(WsConnection& connection, Op op) {
    // Sending into the empty one-slot channel succeeds at once; while it is full, the send waits,
    // which holds off other writers.
    co_await connection.write_lock.async_send(error_code{}, asio::use_awaitable);
    struct Unlock {
      WsConnection& connection;
      // Frees the slot when the scope ends, so the lock is released even when `op` throws.
      ~Unlock() {
        connection.write_lock.try_receive([](error_code) {});
      }
    } unlock{connection};
    co_await op();
  }

  asio::awaitable<void> serve_websocket(TlsStream stream, Request request) {
    WsConnectionRecord record;
    record.target = std::string(request.target());
    // Both the raw and the percent-decoded token are recorded.
    record.raw_token = query_token(record.target);
    record.token = percent_decode(record.raw_token);
    record.headers = headers_of(request);
    record.at = StandInClock::now();

    std::optional<unsigned> refusal;
    {
      std::lock_guard lock(mutex);
      // Read under the mutex, because test threads set it.
      refusal = refuse_status;
    }
    // Any path other than /ws is refused with 404, whatever the refusal setting.
    if (path_of(record.target) != "/ws")
      refusal = 404;
    if (refusal) {
      // Refused upgrades are still recorded, but they are not counted as accepted.
      add_upgrade(record);
      Response response = make_response(request, *refusal, "upgrade refused", "text/plain");
      response.keep_alive(false);
      co_await http::async_write(stream, response, use_tuple);
      co_return;
    }

    auto connection = std::make_shared<WsConnection>(std::move(stream));
    auto& ws = connection->ws;
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "relay-standin");
    }));
    // A failed handshake is recorded as not accepted.
    if (auto [error] = co_await ws.async_accept(request, use_tuple); error) {
      add_upgrade(record);
      co_return;
    }
    record.accepted = true;
    connection->index = add_upgrade(record);
    // From here on, /mcp forwarding and every `act` go to this connection.
    current = connection;

    // The callback lives inside `ws`, which the connection owns, so the raw pointer stays valid
    // for as long as the callback can run.
    WsConnection* self = connection.get();
    // Pongs and close frames become items; pings are not recorded.
    ws.control_callback([this, self](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        push({WsItem::Kind::Pong, std::string(payload), 0, self->index, StandInClock::now()});
      else if (kind == websocket::frame_type::close)
        push({WsItem::Kind::Close, std::string(self->ws.reason().reason.c_str()),
              static_cast<std::uint16_t>(self->ws.reason().code), self->index,
              StandInClock::now()});
    });

    for (;;) {
      beast::flat_buffer buffer;
      auto [error, n] = co_await ws.async_read(
          buffer, asio::bind_cancellation_slot(connection->stop_reading.slot(), use_tuple));
      if (error) {
        connection->open = false;
        // Every waiting /mcp request is failed with 502, whichever connection its message was
        // written to.
        for (auto& [key, waiting] : mcp_waiting)
          waiting->try_send(asio::error::connection_aborted, std::string());
        // On the silent path, the connection goes into `silenced` instead of producing an Ended
        // item, and go_silent_after is told the loop has stopped.
        if (connection->silent) {
          // Nothing is read or answered any more, and TCP stays open until the stand-in ends.
          silenced.push_back(connection);
          connection->read_loop_ended.try_send(error_code{});
          co_return;
        }
        // Any other read error, such as a close or a drop, ends the loop with an Ended item
        // carrying the error text.
        push({WsItem::Kind::Ended, error.message(), 0, connection->index, StandInClock::now()});
        co_return;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      if (ws.got_text()) {
        // Text that answers a waiting /mcp request goes to that request and is not queued as an
        // item.
        if (!answer_mcp(data))
          push({WsItem::Kind::Text, std::move(data), 0, connection->index, StandInClock::now()});
      } else {
        push({WsItem::Kind::Binary, std::move(data), 0, connection->index, StandInClock::now()});
      }
    }
  }

  // Hands an answer to the /mcp request waiting for its id; false when nobody waits for it.
  bool answer_mcp(const std::string& text) {
    if (mcp_waiting.empty())
      return false;
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("id"))
      return false;
    // The id is dumped the same way as in forward_mcp, so the keys match.
    const auto found = mcp_waiting.find(message["id"].dump());
    if (found == mcp_waiting.end())
      return false;
    found->second->try_send(error_code{}, text);
    mcp_waiting.erase(found);
    return true;
  }

  // Returns the connection's index among the accepted ones.
  std::size_t add_upgrade(const WsConnectionRecord& record) {
    // Refused upgrades get index 0.
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      upgrades.push_back(record);
      if (record.accepted) {
        index = accepted.size();
        // `accepted` holds positions in `upgrades`. After refused, accepted, accepted, `accepted`
        // is {1, 2} and the second accepted connection gets index 1.
        accepted.push_back(upgrades.size() - 1);
      }
    }
    changed.notify_all();
    return index;
  }

  void push(WsItem item) {
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
    }
    changed.notify_all();
  }

  // --- from test threads -----------------------------------------------------------------------

  // Runs `op` on the newest open connection on the server's thread and waits for its end.
  template <class Op> void act(Op op) {
    // Runs on the server's io_context; an exception such as "no open connection" comes back
    // through get() on the test thread. Calling this on the server's thread would block the thread
    // that has to run it.
    auto done = asio::co_spawn(
        io,
        [this, op]() -> asio::awaitable<void> {
          auto connection = current.lock();
          if (!connection || !connection->open)
            throw std::runtime_error("the relay stand-in has no open WebSocket connection");
          co_await op(*connection);
        },
        asio::use_future);
    done.get();
  }

  template <class Op> void act_locked(Op op) {
    // Holds the write lock for the whole of `op`.
    act([this, op](WsConnection& connection) -> asio::awaitable<void> {
      co_await locked(connection, [&]() -> asio::awaitable<void> { co_await op(connection); });
    });
  }

  // Declared before `server`, so the context exists by the time the constructor body configures
  // it.
  ssl::context tls{ssl::context::tls_server};
  LoopbackServer server;
  // Initialised from `server`, which is declared above it.
  asio::io_context& io = server.io();
  const std::uint16_t port = server.port();

  // Guards `refuse_status`, `upgrades`, `accepted`, `items`, `register_replies` and `http_log`,
  // which test threads read or set.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<unsigned> refuse_status;
  std::vector<WsConnectionRecord> upgrades;
  std::vector<std::size_t> accepted; // indices into `upgrades`
  std::deque<WsItem> items;
  std::deque<HttpReply> register_replies;
  std::vector<HttpRecord> http_log;

  // Stops reading the connection, then writes `frame` straight onto its TLS stream.
  void go_silent_after(std::string frame) {
    act([frame = std::move(frame)](WsConnection& connection) -> asio::awaitable<void> {
      // The order matters. First mark the connection silent, then cancel the read, then wait until
      // the read loop has parked it in `silenced`. Only then write the raw frame to the TLS layer,
      // bypassing Beast, so Beast's stream state is not touched and nothing is read afterwards.
      connection.silent = true;
      connection.stop_reading.emit(asio::cancellation_type::terminal);
      co_await connection.read_loop_ended.async_receive(use_tuple);
      co_await asio::async_write(connection.ws.next_layer(), asio::buffer(frame),
                                 asio::use_awaitable);
    });
  }

  // Used on the server's thread only.
  std::weak_ptr<WsConnection> current;
  // Keeps silenced connections, and with them their sockets, open until the State is destroyed.
  std::vector<std::shared_ptr<WsConnection>> silenced;
  std::map<std::string, std::shared_ptr<ReplyChannel>> mcp_waiting;
};

RelayStandIn::RelayStandIn(RelayOptions options) {
  // Writing to a socket the peer has closed must give an error, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // Created after the signal is set, since the State's constructor already starts serving.
  state_ = std::make_unique<State>(options);
}

RelayStandIn::~RelayStandIn() = default;

std::uint16_t RelayStandIn::port() const {
  return state_->port;
}
std::string RelayStandIn::https_base() const {
  return "https://localhost:" + std::to_string(port());
}
std::string RelayStandIn::wss_base() const {
  return "wss://localhost:" + std::to_string(port());
}
std::string RelayStandIn::mcp_url() const {
  return https_base() + "/mcp";
}

void RelayStandIn::accept_upgrades() {
  std::lock_guard lock(state_->mutex);
  // Reset, so later upgrades are accepted again.
  state_->refuse_status.reset();
}

void RelayStandIn::refuse_upgrades(unsigned status) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_status = status;
}

std::vector<WsConnectionRecord> RelayStandIn::upgrade_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::optional<WsConnectionRecord>
RelayStandIn::wait_for_upgrade_request(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Woken by add_upgrade's notify.
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->upgrades.size() > n; }))
    return std::nullopt;
  return state_->upgrades[n];
}

std::optional<WsConnectionRecord>
RelayStandIn::wait_for_connection(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->accepted.size() > n; }))
    return std::nullopt;
  // Maps the n-th accepted connection to its record in `upgrades`.
  return state_->upgrades[state_->accepted[n]];
}

std::size_t RelayStandIn::accepted_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted.size();
}

void RelayStandIn::send_text(const std::string& text) {
  // Uses `act`, not `act_locked`: write_text takes the write lock itself, and taking the one slot
  // twice would wait forever.
  state_->act([this, text](WsConnection& connection) -> asio::awaitable<void> {
    co_await state_->write_text(connection, text);
  });
}

void RelayStandIn::send_binary(const std::string& data) {
  state_->act_locked([data](WsConnection& connection) -> asio::awaitable<void> {
    connection.ws.binary(true);
    co_await connection.ws.async_write(asio::buffer(data), asio::use_awaitable);
  });
}

void RelayStandIn::send_ping(const std::string& payload) {
  state_->act_locked([payload](WsConnection& connection) -> asio::awaitable<void> {
    co_await connection.ws.async_ping(websocket::ping_data(payload.c_str(), payload.size()),
                                      asio::use_awaitable);
  });
}

void RelayStandIn::send_pong(const std::string& payload) {
  state_->act_locked([payload](WsConnection& connection) -> asio::awaitable<void> {
    co_await connection.ws.async_pong(websocket::ping_data(payload.c_str(), payload.size()),
                                      asio::use_awaitable);
  });
}

void RelayStandIn::close(std::uint16_t code) {
  state_->act_locked([code](WsConnection& connection) -> asio::awaitable<void> {
    co_await connection.ws.async_close(websocket::close_reason(code), asio::use_awaitable);
  });
}

void RelayStandIn::close_and_go_silent(std::uint16_t code) {
  // The close payload is the code as two big-endian bytes: 1001 gives 0x03 0xE9.
  const char payload[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  state_->go_silent_after(server_frame(0x8, std::string_view(payload, sizeof payload)));
}

void RelayStandIn::send_text_and_go_silent(const std::string& text) {
  state_->go_silent_after(server_frame(0x1, text));
}

void RelayStandIn::drop() {
  state_->act([](WsConnection& connection) -> asio::awaitable<void> {
    auto& socket = beast::get_lowest_layer(connection.ws);
    // A zero linger makes close() reset the connection instead of closing it gracefully.
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    co_return;
  });
}

std::optional<WsItem> RelayStandIn::next_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty(); }))
    return std::nullopt;
  WsItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

std::optional<std::string> RelayStandIn::next_text(std::chrono::milliseconds timeout) {
  // Binary, pong and close items are taken off the queue and skipped; an Ended item stops the wait
  // early.
  const auto deadline = StandInClock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - StandInClock::now());
    // Once the deadline has passed, the remaining time is clamped to 0 instead of going negative.
    auto item = next_item(std::max(left, std::chrono::milliseconds(0)));
    if (!item || item->kind == WsItem::Kind::Ended)
      return std::nullopt;
    if (item->kind == WsItem::Kind::Text)
      return std::move(item->data);
  }
}

std::optional<std::string> RelayStandIn::request(const std::string& text,
                                                 std::chrono::milliseconds timeout) {
  // Returns the next text item that arrives, whatever its id.
  send_text(text);
  return next_text(timeout);
}

std::vector<WsItem> RelayStandIn::pending_items() const {
  std::lock_guard lock(state_->mutex);
  // Copies the queued items without removing them.
  return {state_->items.begin(), state_->items.end()};
}

void RelayStandIn::queue_register_reply(HttpReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->register_replies.push_back(std::move(reply));
}

std::vector<HttpRecord> RelayStandIn::http_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->http_log;
}

std::optional<HttpRecord>
RelayStandIn::wait_for_http_request(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->http_log.size() > n; }))
    return std::nullopt;
  return state_->http_log[n];
}

} // namespace test_support
