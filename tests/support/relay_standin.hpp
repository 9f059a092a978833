#pragma once
// A relay service stand-in for tests: a real TLS server on 127.0.0.1 that serves
//   GET  /ws?token=...    WebSocket upgrade (accepted, or refused with a chosen HTTP status);
//   POST /auth/register   a scripted reply (default 200 with token, username and plan);
//   POST /mcp             one JSON-RPC message forwarded as a text frame to the connected app and
//                         the app's answer returned as application/json; a notification (no `id`)
//                         gets 202 at once; GET /mcp gets 405.
// It runs on a thread of its own, independent of the app's runtime. Any thread may call every
// member. Clients trust its certificate after test_support::install_test_ca().
//
// Typical use:
//   test_support::install_test_ca();
//   test_support::RelayStandIn relay;
//   ... start the app against relay.wss_base() ...
//   ASSERT_TRUE(relay.wait_for_connection(0));
//   auto answer = relay.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
#include "support/test_certificates.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using StandInClock = std::chrono::steady_clock;

// The port of the relay address the app is built with (https://localhost:PORT in test builds).
inline constexpr std::uint16_t app_relay_port = CORVANE_TEST_RELAY_PORT;

struct RelayOptions {
  // 0 picks a free port; tests of the built app pass app_relay_port (and are SERIAL tests, so
  // that only one holds the port).
  std::uint16_t port = 0;
  ServerCertificate certificate = ServerCertificate::Trusted;
};

// One WebSocket upgrade request, accepted or refused.
struct WsConnectionRecord {
  std::string target;                                       // as sent, e.g. "/ws?token=a%20b"
  std::string token;                                        // the query's token, percent-decoded
  std::string raw_token;                                    // the query's token as sent
  std::vector<std::pair<std::string, std::string>> headers; // of the upgrade request
  bool accepted = false;
  StandInClock::time_point at; // when the upgrade request had been read
};

// Something that arrived on a WebSocket connection, or its end.
struct WsItem {
  enum class Kind { Text, Binary, Pong, Close, Ended };
  Kind kind;
  std::string data;             // frame payload; the close reason; for Ended the error text
  std::uint16_t close_code = 0; // Close: the code, 0 when the frame had none
  std::size_t connection = 0;   // index into connections() of accepted ones (see below)
  StandInClock::time_point at;
};

struct HttpRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StandInClock::time_point at;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Interim replies (100, 102 or 103) sent before this one, in order.
  std::vector<unsigned> interim = {};
};

class RelayStandIn {
public:
  explicit RelayStandIn(RelayOptions options = {});
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  std::uint16_t port() const;
  std::string https_base() const; // "https://localhost:PORT"
  std::string wss_base() const;   // "wss://localhost:PORT"
  std::string mcp_url() const;    // "https://localhost:PORT/mcp"

  // --- WebSocket -------------------------------------------------------------------------------
  // Upgrades are accepted by default; refused ones get `status` with a short text body.
  void accept_upgrades();
  void refuse_upgrades(unsigned status);

  // Every upgrade request so far, accepted or not, in arrival order.
  std::vector<WsConnectionRecord> upgrade_requests() const;
  // The n-th upgrade request (from 0), once it has arrived; nullopt when the deadline passes first.
  std::optional<WsConnectionRecord>
  wait_for_upgrade_request(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The n-th accepted connection (from 0; the index WsItem::connection uses), once it is open.
  std::optional<WsConnectionRecord>
  wait_for_connection(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t accepted_count() const;

  // Actions on the newest accepted connection; each returns once its bytes have been written and
  // throws std::runtime_error when there is no open connection or the write fails. Text frames
  // go out as given, invalid UTF-8 included.
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  void send_ping(const std::string& payload);
  void send_pong(const std::string& payload);
  void close(std::uint16_t code = 1000); // sends a Close frame and keeps reading until the end
  void drop();                           // closes the TCP connection with a reset
  // A peer that never finishes the closing handshake: it stops reading for good, then sends a
  // Close frame (or a text frame, invalid UTF-8 included), and keeps TCP open without answering
  // anything, the app's Close and TLS close_notify included, until the stand-in ends.
  void close_and_go_silent(std::uint16_t code = 1000);
  void send_text_and_go_silent(const std::string& text);

  // The next item that arrived (from any connection), taking it out; nullopt on timeout.
  // Answers to /mcp requests are routed there and never appear here.
  std::optional<WsItem> next_item(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips items until a text frame, which it returns; nullopt on timeout or when an Ended item
  // comes first (that item is consumed).
  std::optional<std::string>
  next_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `text` and waits for the next text frame.
  std::optional<std::string> request(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Items not yet taken, without taking them.
  std::vector<WsItem> pending_items() const;

  // --- HTTPS -----------------------------------------------------------------------------------
  // Replies for POST /auth/register, used in order; when none are queued the reply is 200 with
  // {"token":"test-token","username":"test-user","plan":"free"}.
  void queue_register_reply(HttpReply reply);
  // Every HTTP request other than WebSocket upgrades (registration and /mcp), in arrival order.
  std::vector<HttpRecord> http_requests() const;
  std::optional<HttpRecord>
  wait_for_http_request(std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace test_support
