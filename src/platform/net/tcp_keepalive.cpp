#include "platform/net/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform::net {

void guard_against_dead_path(int socket) {
  auto set = [socket](int level, int name, int value) {
    (void)::setsockopt(socket, level, name, &value, sizeof value);
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive_idle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive_interval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
  // With keepalive on, the kernel ends a silent connection by this timeout rather than by the
  // probe count; both come to the same time. It also bounds data that is never acknowledged,
  // which keepalive does not probe.
  set(IPPROTO_TCP, TCP_USER_TIMEOUT,
      static_cast<int>(std::chrono::milliseconds(dead_path_limit).count()));
}

} // namespace platform::net
