// Test support for the agent: a peer that reaches its private parts, a
// spooler with a fixed printer list, and a job runner that only records what
// it was given.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/session.h"
#include "base/mutex.h"

namespace qv::agent {

// Reaches the agent's private parts for tests.
class AgentTestPeer {
 public:
  static void SetSession(Agent& a, std::shared_ptr<Session> s) { a.SetSession(std::move(s)); }
  static void ResendUnflushed(Agent& a, Session& s) { a.ResendUnflushed(s); }
  // What Run does first: takes up the jobs the journal holds.
  static void RestoreJobs(Agent& a) { a.RestoreJobs(); }
  static void HandleMessage(Agent& a, const std::string& type, std::optional<std::string> data) {
    a.HandleMessage(Context::Background(), type, data);
  }
  // Whether mu_ is free, asked from another thread.
  static bool MuIsFree(Agent& a);
};

}  // namespace qv::agent

namespace qv::test {

class FixedSpooler : public cups::Spooler {
 public:
  explicit FixedSpooler(std::vector<cups::DiscoveredPrinter> printers = {}) : printers_(std::move(printers)) {}
  Error Cancel(const Context&, const std::string&) override { return {}; }
  Result<std::vector<cups::DiscoveredPrinter>> ListPrinters(const Context&) override { return printers_; }
  Result<cups::SpoolStatus> Status(const Context&, const std::string&) override { return cups::SpoolStatus::kQueued; }
  Result<std::string> Submit(const Context&, const cups::SubmitRequest&) override { return std::string("P-1"); }

 private:
  const std::vector<cups::DiscoveredPrinter> printers_;
};

// A session whose "writer" is the test: Flush writes everything queued
// (running on_sent), Lose drops it as a broken connection would. The agent
// offers from any thread; the test takes on its own.
class ManualSession : public agent::Session {
 public:
  bool Offer(agent::Outbound o) override;
  std::vector<std::string> Flush() { return Take(true); }
  std::vector<std::string> Lose() { return Take(false); }
  size_t Size() const;

 private:
  std::vector<std::string> Take(bool written);
  mutable Mutex mu_;
  std::deque<agent::Outbound> queue_ GUARDED_BY(mu_);
};

struct StartedJob {
  Context ctx;
  std::shared_ptr<JobHandle> job;
  gateway::JobDispatchData dispatch;
  std::optional<SpooledJob> spooled;
};

// A job runner that records each job it is started with and returns; the
// test then reports for the job as a real runner would. The runner runs on
// the jobs' threads, the rest on the test's.
class RecordingRunner {
 public:
  JobRunner AsJobRunner();
  // Waits until `n` jobs have been started; the started jobs, in start order.
  std::vector<StartedJob> WaitStarted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  size_t Started() const;
  // Lets go of the handles of the jobs started as `job_id`, as a runner does
  // once it is done with a job.
  void Release(const std::string& job_id);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::vector<StartedJob> started_ GUARDED_BY(mu_);
};

}  // namespace qv::test
