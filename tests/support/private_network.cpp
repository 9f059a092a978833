/*
 * Gives the test process a network namespace of its own, can take that namespace's loopback link
 * up or down, and reads the kernel's per-namespace TCP tables and counters under /proc. The
 * constructor never throws: it records the reason for any failure in `failure_`, and the other
 * members assume that namespace exists. The readers use /proc/thread-self, so they see the
 * namespace of the thread that calls them, which is why the namespace must be made before other
 * threads start.
 */
#include "support/private_network.hpp"

#include "platform/file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace test_support {

PrivateNetwork::PrivateNetwork() {
  // Only the calling thread moves into the new namespace; if unsharing fails, the loopback link is
  // not touched and `failure_` carries the reason.
  if (::unshare(CLONE_NEWNET) != 0) {
    failure_ = "cannot make a network namespace of the test's own (unshare: " +
               platform::os_error_text(errno) + "); taking links down needs root";
    return;
  }
  try {
    // A freshly made network namespace starts with its loopback link down, so it is brought up
    // here before any test uses it.
    set_loopback_up(true);
  } catch (const std::exception& error) {
    failure_ = error.what();
  }
}

void PrivateNetwork::set_loopback_up(bool up) {
  // The flag ioctls work on any socket and take the link by name; reading the flags first keeps
  // every bit except IFF_UP as it was.
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // Copying at most IFNAMSIZ-1 bytes into the zeroed request keeps the name terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!socket || ::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0)
    throw std::runtime_error("cannot read the loopback link's flags: " +
                             platform::os_error_text(errno));
  if (up)
    request.ifr_flags |= IFF_UP;
  else
    request.ifr_flags &= ~IFF_UP;
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0)
    throw std::runtime_error(std::string("cannot set the loopback link ") + (up ? "up" : "down") +
                             ": " + platform::os_error_text(errno));
}

namespace {

// Whether some established TCP socket in the table (/proc/.../net/tcp or tcp6) has bytes in
// flight: its tx_queue column, "tx:rx" in hexadecimal.
bool has_unacknowledged(const char* table) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line); // the heading
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    // Columns are slot, local, remote, state, "tx:rx"; state "01" is an established connection.
    // For "0000001A:00000000" the tx part is 0x1A, so 26 bytes are unacknowledged and this returns
    // true.
    if (fields >> slot >> local >> remote >> state >> queues && state == "01" &&
        std::stoul(queues.substr(0, queues.find(':')), nullptr, 16) != 0)
      return true;
  }
  return false;
}

} // namespace

bool PrivateNetwork::wait_for_all_acknowledged(std::chrono::milliseconds timeout) const {
  // The kernel tells nobody when an acknowledgement arrives; a delayed one takes at most a few
  // hundred milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both IPv4 and IPv6 tables must be free of queued data before the wait succeeds.
  while (has_unacknowledged("/proc/thread-self/net/tcp") ||
         has_unacknowledged("/proc/thread-self/net/tcp6")) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // Polls every 5 ms until the deadline is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

long PrivateNetwork::keepalive_probes_sent() const {
  // Two "TcpExt:" lines: the counters' names, then their values in the same order.
  std::ifstream file("/proc/thread-self/net/netstat");
  std::string names, values;
  // Skips lines until the first one that starts with "TcpExt:"; that is the names line, and the
  // next line holds the values.
  while (std::getline(file, names) && names.rfind("TcpExt:", 0) != 0) {
  }
  if (!std::getline(file, values))
    throw std::runtime_error("/proc/thread-self/net/netstat has no TcpExt counters");
  std::istringstream name_words(names), value_words(values);
  std::string name, value;
  // Walks names and values in pairs; the leading "TcpExt:" words pair with each other. For names
  // "TcpExt: A TCPKeepAlive" and values "TcpExt: 0 7", this returns 7.
  while (name_words >> name && value_words >> value)
    if (name == "TCPKeepAlive")
      return std::stol(value);
  throw std::runtime_error("/proc/thread-self/net/netstat has no TCPKeepAlive counter");
}

} // namespace test_support
