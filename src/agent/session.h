// One live gateway connection as the rest of the agent sees it: a bounded
// outbound queue that any thread may offer to without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "gateway/protocol.h"

namespace qv::agent {

// One queued outgoing message. `on_sent` runs on the session's writer after
// `msg` was written without error, at most once, and never otherwise.
struct Outbound {
  gateway::Message msg;
  std::function<void()> on_sent;
};

inline constexpr size_t kOutboundCapacity = 32;

class Session {
 public:
  Session() : serial_(NextSerial()) {}
  virtual ~Session() = default;
  // Queues `o` without waiting; false when it was dropped because the queue
  // is full or the session has ended. Callable from any thread, with the
  // agent's mu_ held.
  virtual bool Offer(Outbound o) = 0;
  // Tells this session from every other of the process, past or future.
  uint64_t Serial() const { return serial_; }

 private:
  static uint64_t NextSerial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
  const uint64_t serial_;
};

}  // namespace qv::agent
