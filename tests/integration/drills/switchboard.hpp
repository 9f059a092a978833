#pragma once
// A TCP switchboard on 127.0.0.1 for reconnection drills: the app connects to it, and each
// connection it accepts takes the next queued route (by default: through to the main relay
// stand-in). Bytes pass through unchanged, so TLS runs end to end between the app and whichever
// stand-in the route names. An end of stream is passed on as such and a reset as a reset.
// It runs on a thread of its own; any thread may call every member.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace drills {

struct Route {
  enum class Kind {
    Forward,             // through to `port`
    DropDuringHandshake, // reads the client's first TLS bytes, then resets the connection
    ForwardAfterDelay,   // waits `delay`, then through to `port`
  };
  Kind kind = Kind::Forward;
  std::uint16_t port = 0;
  std::chrono::milliseconds delay{0};
};

class Switchboard {
public:
  // Connections with no queued route go through to `default_port`.
  explicit Switchboard(std::uint16_t default_port);
  ~Switchboard();
  Switchboard(const Switchboard&) = delete;
  Switchboard& operator=(const Switchboard&) = delete;

  std::uint16_t port() const;

  // The route for the next connection not yet accepted; several queue up in order.
  void route_next(Route route);
  // Connections accepted so far.
  std::size_t accepted() const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace drills
