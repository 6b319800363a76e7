// Socket limits that end a TCP connection whose peer vanished without a FIN
// or RST (a laptop that slept, a NAT that forgot the flow), so the owner
// notices within about a minute instead of the quarter of an hour the kernel
// would otherwise wait.
#pragma once

#include <chrono>

namespace qv::platform {

struct DeadPeerLimits {
  // How long sent data may stay unacknowledged.
  std::chrono::milliseconds unacknowledged;
  // Keepalive probes for an idle connection.
  std::chrono::seconds keepalive_idle;
  std::chrono::seconds keepalive_interval;
  int keepalive_count;
};

// Applies the limits to a connected TCP socket; best effort.
void SetDeadPeerLimits(int fd, const DeadPeerLimits& limits);

}  // namespace qv::platform
