/*
 * Test helpers: a peer that checks whether an agent's mutex is held, and a job runner that records
 * each job it is asked to start and lets tests wait until a given number have started.
 */
#include "agent/testing.h"

#include <thread>

namespace qv::agent {

bool AgentTestPeer::MuIsFree(Agent& a) {
  bool free = false;
  // The try runs on a new thread, so a lock held by the calling thread also counts as held.
  std::thread([&] {
    if (a.mu_.TryLock()) {
      a.mu_.Unlock();
      free = true;
    }
  }).join();
  return free;
}

namespace testing {

JobRunner RecordingRunner::AsJobRunner() {
  return [this](const Context& ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch) {
    {
      std::lock_guard lock(mu_);
      started_.push_back({ctx, std::move(job), std::move(dispatch)});
    }
    cv_.notify_all();
  };
}

std::vector<StartedJob> RecordingRunner::WaitStarted(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // On timeout this returns whatever has started, which may be fewer than n, so callers must check
  // the size.
  cv_.wait_for(lock, limit, [&] { return started_.size() >= n; });
  return started_;
}

size_t RecordingRunner::Started() const {
  std::lock_guard lock(mu_);
  return started_.size();
}

}  // namespace testing
}  // namespace qv::agent
