/*
 * Test doubles for the agent. ManualSession holds offered messages in a queue bounded by
 * agent::kOutboundCapacity until the test flushes or loses them. RecordingRunner records each job
 * it is started with under mu_ and wakes waiters, so the test can wait for jobs and later drop
 * their handles. AgentTestPeer::MuIsFree checks the agent's lock from a separate thread.
 */
#include "testing/agent_support.h"

#include <thread>

namespace qv::agent {

bool AgentTestPeer::MuIsFree(Agent& a) {
  bool free = false;
  // The check runs on a new thread that is joined before returning, so the by-reference captures
  // stay valid and the answer does not depend on locks the calling thread holds.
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

bool ManualSession::Offer(agent::Outbound o) {
  MutexLock lock(mu_);
  // When the queue is full the message is refused and dropped here.
  if (queue_.size() >= agent::kOutboundCapacity) return false;
  queue_.push_back(std::move(o));
  return true;
}

size_t ManualSession::Size() const {
  MutexLock lock(mu_);
  return queue_.size();
}

std::vector<std::string> ManualSession::Take(bool written) {
  std::deque<agent::Outbound> items;
  {
    MutexLock lock(mu_);
    // The queue is swapped out under the lock, and encoding and on_sent then run unlocked, so an
    // on_sent that offers again does not wait on mu_.
    items.swap(queue_);
  }
  std::vector<std::string> texts;
  for (auto& o : items) {
    texts.push_back(gateway::EncodeWire(o.msg));
    if (written && o.on_sent) o.on_sent();
  }
  return texts;
}

JobRunner RecordingRunner::AsJobRunner() {
  return [this](const Context& ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch,
                std::optional<SpooledJob> spooled) {
    // Notified under the lock: once a waiter sees the job, this thread no
    // longer touches the runner, which the test may then destroy.
    MutexLock lock(mu_);
    started_.push_back({ctx, std::move(job), std::move(dispatch), std::move(spooled)});
    cv_.NotifyAll();
  };
}

std::vector<StartedJob> RecordingRunner::WaitStarted(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  // The loop ends at n jobs or once WaitUntil reports the deadline, so the result can hold fewer
  // than n.
  while (started_.size() < n && cv_.WaitUntil(mu_, deadline)) {
  }
  return started_;
}

size_t RecordingRunner::Started() const {
  MutexLock lock(mu_);
  return started_.size();
}

void RecordingRunner::Release(const std::string& job_id) {
  std::vector<std::shared_ptr<JobHandle>> handles;
  {
    MutexLock lock(mu_);
    for (auto& j : started_) {
      // Handles are moved out under the lock and dropped when `handles` goes out of scope, after
      // the lock is released; the entries keep a null job.
      if (j.dispatch.job_id == job_id) handles.push_back(std::move(j.job));
    }
  }
}

}  // namespace qv::test
