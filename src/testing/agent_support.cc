#include "testing/agent_support.h"

#include <thread>

namespace qv::agent {

bool AgentTestPeer::MuIsFree(Agent& a) {
  bool free = false;
  std::thread([&] {
    if (a.mu_.TryLock()) {
      a.mu_.Unlock();
      free = true;
    }
  }).join();
  return free;
}

}  // namespace qv::agent

namespace qv::test {

JobRunner RecordingRunner::AsJobRunner() {
  return [this](const Context& ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch) {
    {
      MutexLock lock(mu_);
      started_.push_back({ctx, std::move(job), std::move(dispatch)});
    }
    cv_.NotifyAll();
  };
}

std::vector<StartedJob> RecordingRunner::WaitStarted(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (started_.size() < n && cv_.WaitUntil(mu_, deadline)) {
  }
  return started_;
}

size_t RecordingRunner::Started() const {
  MutexLock lock(mu_);
  return started_.size();
}

}  // namespace qv::test
