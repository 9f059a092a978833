#pragma once
// A TLS WebSocket peer on 127.0.0.1 for volume drills. It stands where the relay would, with no
// message size limit (the relay stand-in keeps the client library's 16 MiB default, below the
// largest replies), and it writes and reads at the same time, so that thousands of requests can
// be sent back to back while the answers stream in. It serves the newest connection, on a thread
// of its own; any thread may call every member. Clients trust it after
// test_support::install_test_ca().
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drills {

class BulkPeer {
public:
  BulkPeer();
  ~BulkPeer();
  BulkPeer(const BulkPeer&) = delete;
  BulkPeer& operator=(const BulkPeer&) = delete;

  std::string wss_base() const; // "wss://localhost:PORT"

  // Whether a WebSocket connection has been accepted before the deadline.
  bool wait_for_connection(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Queues text frames to go out back to back, in order, behind any queued earlier.
  void send(std::vector<std::string> texts);

  // The next text frame received; nullopt on timeout or once the connection has ended.
  std::optional<std::string>
  next_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace drills
