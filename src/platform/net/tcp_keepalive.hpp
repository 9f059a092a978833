#pragma once
// TCP keepalive and user timeout for the sockets to the relay. The relay connection sends nothing
// of its own and reads without a time limit, so a path that dies without a word (the computer
// slept, it moved to another network) would otherwise leave the connection open for ever. After
// keepalive_idle with nothing received the kernel probes the peer every keepalive_interval. The
// peer's system answers the probes of a healthy connection, so a quiet one is unaffected; a peer
// that has forgotten the connection answers with a reset; a peer out of reach answers nothing,
// and the connection times out dead_path_limit after the last thing received. Sent data left
// unacknowledged for dead_path_limit times out too. Each way, the pending read ends with an error.
#include <chrono>

namespace platform::net {

inline constexpr std::chrono::seconds keepalive_idle{30};
inline constexpr std::chrono::seconds keepalive_interval{10};
inline constexpr int keepalive_probes = 3;
// The longest a silently dead connection stays open.
inline constexpr std::chrono::seconds dead_path_limit =
    keepalive_idle + keepalive_probes * keepalive_interval;

// Switches both on for a connected TCP socket. A socket that refuses them still works, only
// without this guard, so a failure is not reported.
void guard_against_dead_path(int socket);

} // namespace platform::net
