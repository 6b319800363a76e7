/*
 * Turns the dead-peer limits into Linux socket options: keepalive probing for an idle connection
 * and a timeout for unacknowledged data. Each setsockopt result is ignored.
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
  auto unacked = static_cast<unsigned int>(limits.unacknowledged.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // TCP_USER_TIMEOUT takes milliseconds, so the limit passes through as it is, with no rounding to
  // seconds.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
}

}  // namespace qv::platform
