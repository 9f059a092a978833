#pragma once
// A network namespace of the test process's own, holding only the loopback link (up), so that a
// test can take the link down and up again without touching anything outside. Make it before any
// thread starts (the first member of a fixture): unsharing moves only the calling thread, and
// threads started later follow it. It is never left.
#include <chrono>
#include <string>

namespace test_support {

class PrivateNetwork {
public:
  PrivateNetwork(); // does not throw; see failure()
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Why the namespace could not be made (unsharing needs root); empty when it was.
  const std::string& failure() const { return failure_; }

  // Brings the loopback link up or down. Throws std::runtime_error on failure.
  void set_loopback_up(bool up);

  // Waits until no established TCP connection of the namespace has data that is sent but not yet
  // acknowledged (a delayed acknowledgement included); false when `timeout` passes first. Taking
  // the link down after that leaves nothing to retransmit.
  bool wait_for_all_acknowledged(std::chrono::milliseconds timeout) const;

  // How many TCP keepalive probes the namespace's sockets have sent (TcpExt TCPKeepAlive).
  long keepalive_probes_sent() const;

private:
  std::string failure_;
};

} // namespace test_support
