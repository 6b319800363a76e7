#include "agent/testing.h"

#include <thread>

namespace qv::agent {

bool AgentTestPeer::muIsFree(Agent& a) {
  bool free = false;
  std::thread([&] {
    free = a.mu_.try_lock();
    if (free) a.mu_.unlock();
  }).join();
  return free;
}

namespace testing {

void LogCapture::Write(std::string_view record) {
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
  }
  cv_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {
bool ContainsAll(const std::string& line, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (line.find(p) == std::string::npos) return false;
  }
  return true;
}
}  // namespace

int LogCapture::Count(const std::vector<std::string>& parts) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& line : lines_) n += ContainsAll(line, parts) ? 1 : 0;
  return n;
}

bool LogCapture::WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (ContainsAll(line, parts)) return true;
    }
    return false;
  });
}

JobRunner RecordingRunner::AsJobRunner() {
  return [this](const Context& ctx, std::shared_ptr<jobState> state, gateway::JobDispatchData dispatch) {
    {
      std::lock_guard lock(mu_);
      started_.push_back({ctx, std::move(state), std::move(dispatch)});
    }
    cv_.notify_all();
  };
}

std::vector<StartedJob> RecordingRunner::WaitStarted(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return started_.size() >= n; });
  return started_;
}

size_t RecordingRunner::Started() const {
  std::lock_guard lock(mu_);
  return started_.size();
}

}  // namespace testing
}  // namespace qv::agent
