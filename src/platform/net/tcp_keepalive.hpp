#pragma once
// TCP keepalive and user timeout for the sockets to the relay. The relay connection sends nothing
// of its own and waits for the relay without a time limit, so a path that dies without a word
// (the computer slept, it moved to another network) would otherwise leave it open for ever. After
// keepalive_idle with nothing received the kernel probes the peer every keepalive_interval: the
// peer's system answers for a healthy connection, so a quiet one is unaffected; a peer that has
// forgotten the connection answers with a reset, and when keepalive_probes probes go unanswered,
// or sent data stays unacknowledged for as long, the connection fails with a timeout. Either way
// the pending read ends with an error.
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
