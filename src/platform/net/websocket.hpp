#pragma once
// A WebSocket client over TLS (RFC 6455), verified as tls.hpp describes. One connection per
// object; its members must run on the strand of the task that connected it. The coroutines run
// one at a time, except that start_close() may be called while next() waits.
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace platform::net {

class WebSocket {
public:
  struct Message {
    enum class Kind {
      Text,   // a whole text message, valid UTF-8
      Binary, // a whole binary message
      Closed, // the peer's Close frame arrived (it has been answered); nothing more follows
      Failed, // reading failed; `data` is the error's display text; nothing more follows
    };
    Kind kind;
    std::string data;
  };

  // Connects to "wss://host[:port]/path?query": resolves the host, opens TCP with no-delay and
  // the keepalive of tcp_keepalive.hpp, runs the TLS handshake (SNI, certificate and host name
  // verified) and the opening handshake with no sub-protocol and no header beyond the required
  // ones. The whole attempt is bounded by `limit`. The error is a display text; it never contains
  // the address.
  //
  // `close_limit` bounds the end of TLS and TCP after every closing handshake, including the
  // ones that next() runs by itself (answering the peer's Close, or failing the connection after
  // a frame it cannot read), so that a peer that goes silent cannot hold the connection.
  static Task<Result<WebSocket>> connect(std::string address, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds close_limit);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next message. Pings that arrive meanwhile are answered with a pong carrying the same
  // payload; pongs are dropped. Nothing is read between calls. The wait must not be cancelled
  // (a read cut off halfway through a frame leaves the stream unusable); start_close() is the
  // way to end it early.
  Task<Message> next();

  // Sends one text message and completes once it has been written.
  Task<Result<void>> send_text(std::string text);

  // Starts the closing handshake without waiting for it: a Close frame without a status code
  // goes out, and the peer gets at most `limit` to answer before the socket is shut. A next()
  // in progress then completes with Closed or Failed once the handshake has ended. Later calls
  // do nothing.
  void start_close(std::chrono::milliseconds limit);

  // Starts the closing handshake unless it has started already, and waits for its end. The
  // connection is unusable afterwards, whatever the outcome.
  Task<Result<void>> close(std::chrono::milliseconds limit);

  struct Impl;

private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

} // namespace platform::net
