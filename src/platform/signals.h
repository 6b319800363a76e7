// SIGINT and SIGTERM delivered into a Context.
//
// While a StopSignals lives, the first SIGINT or SIGTERM cancels its
// context; the process keeps running so the owner can shut down in order.
// The destructor puts the previous handlers back, so a signal during the
// rest of the shutdown acts as usual. One instance at a time per process,
// made and destroyed by the thread that runs the agent; the watcher thread
// that turns a signal into a cancel is owned and joined here.
#pragma once

#include <thread>

#include "base/context.h"

namespace qv::platform {

class StopSignals {
 public:
  explicit StopSignals(const Context& parent);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace qv::platform
