/*
 * Turns the dead-peer limits into macOS socket options: keepalive probing for an idle connection
 * and a drop time for unacknowledged data. Each setsockopt result is ignored.
 */
#include "platform/dead_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qv::platform {

void SetDeadPeerLimits(int fd, const DeadPeerLimits& limits) {
  int on = 1;
  int idle = static_cast<int>(limits.keepalive_idle.count());
  int interval = static_cast<int>(limits.keepalive_interval.count());
  int count = limits.keepalive_count;
  // In whole seconds, rounded up.
  int drop_after = static_cast<int>((limits.unacknowledged.count() + 999) / 1000);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // This option takes whole seconds, so 1500 ms of unacknowledged time becomes (1500 + 999) / 1000
  // = 2 seconds.
  setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &drop_after, sizeof drop_after);
}

}  // namespace qv::platform
