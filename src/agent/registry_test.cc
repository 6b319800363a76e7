// The job registry and the status snapshot, driven through the agent's
// message handler with a session that the test writes out by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/session.h"
#include "base/mutex.h"
#include "testing/agent_support.h"
#include "testing/log_capture.h"

namespace qv::agent {
namespace {

using test::LogCapture;
using test::ManualSession;
using test::RecordingRunner;
using test::StartedJob;

std::string Dispatch(const std::string& id) {
  return R"({"job_id":")" + id + R"(","printer_id":"p1","printer_system_name":"Office","copies":1,)" +
         R"("content":{"format":"pdf","inline":true}})";
}

// What a runner reports...
const JobReport kSent{.status = gateway::JobStatus::kSent};
const JobReport kSucceeded{.status = gateway::JobStatus::kSucceeded, .completion_confidence = "spooler"};
const JobReport kFailed{.status = gateway::JobStatus::kFailed,
                        .error = gateway::JobStatusError{"spool_error", "The local spooler rejected the job: x"}};

// ... and the job.status payloads the service should get for it.
gateway::JobStatusData Sent(const std::string& id) { return {id, "sent", std::nullopt, std::nullopt}; }
gateway::JobStatusData Succeeded(const std::string& id) { return {id, "succeeded", std::nullopt, "spooler"}; }
gateway::JobStatusData Failed(const std::string& id) {
  return {id, "failed", gateway::JobStatusError{"spool_error", "The local spooler rejected the job: x"}, std::nullopt};
}

std::string StatusWire(const gateway::JobStatusData& d) {
  return gateway::EncodeWire(gateway::NewMessage("job.status", d).value());
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    log_ = std::make_shared<LogCapture>();
    agent_ = Agent::Create(nullptr, nullptr, Logger(log_));
    agent_->SetJobRunner(runner_.AsJobRunner());
    agent_->SetStatusListener([this](const Status& s) {
      bool free = AgentTestPeer::MuIsFree(*agent_);
      MutexLock lock(mu_);
      snapshots_.push_back(s);
      mu_free_in_listener_ = mu_free_in_listener_ && free;
    });
  }

  void DispatchMsg(const std::string& id) { AgentTestPeer::HandleMessage(*agent_, "job.dispatch", Dispatch(id)); }

  // Dispatches the jobs and returns them as the runner got them.
  std::vector<StartedJob> Start(const std::vector<std::string>& ids) {
    size_t before = runner_.Started();
    for (const auto& id : ids) DispatchMsg(id);
    auto jobs = runner_.WaitStarted(before + ids.size());
    EXPECT_EQ(jobs.size(), before + ids.size());
    return {jobs.begin() + static_cast<long>(before), jobs.end()};
  }

  // Jobs start on threads of their own, in no particular order.
  StartedJob JobOf(const std::string& id) {
    for (const auto& j : runner_.WaitStarted(0)) {
      if (j.dispatch.job_id == id) return j;
    }
    ADD_FAILURE() << "job " << id << " never started";
    return {};
  }
  JobHandle& HandleOf(const std::string& id) { return *JobOf(id).job; }

  Status LastSnapshot() {
    MutexLock lock(mu_);
    return snapshots_.empty() ? Status{} : snapshots_.back();
  }

  RecordingRunner runner_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<Agent> agent_;
  Mutex mu_;
  std::vector<Status> snapshots_ GUARDED_BY(mu_);
  bool mu_free_in_listener_ GUARDED_BY(mu_) = true;
};

TEST_F(RegistryTest, RepeatedDispatchAnswersWithTheLastReport) {
  auto s = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s);
  auto jobs = Start({"j1"});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].dispatch.printer_system_name, "Office");
  EXPECT_FALSE(jobs[0].ctx.Done());

  DispatchMsg("j1");  // still fetching: no answer
  EXPECT_EQ(s->Size(), 0u);

  agent_->Report(*jobs[0].job, kSent);
  DispatchMsg("j1");
  EXPECT_EQ(s->Flush(), (std::vector<std::string>{StatusWire(Sent("j1")), StatusWire(Sent("j1"))}));

  agent_->Report(*jobs[0].job, kSucceeded);
  DispatchMsg("j1");
  EXPECT_EQ(s->Flush(), (std::vector<std::string>{StatusWire(Succeeded("j1")), StatusWire(Succeeded("j1"))}));

  DispatchMsg("j1");  // flushed already; a repeated dispatch still answers
  EXPECT_EQ(s->Flush(), std::vector<std::string>{StatusWire(Succeeded("j1"))});

  EXPECT_EQ(log_->Count({"msg=\"job dispatched\"", "job_id=j1", "printer=Office"}), 1);
  EXPECT_EQ(runner_.Started(), 1u);
}

TEST_F(RegistryTest, OnlyFinalReportsMadeWhileDisconnectedGoOutAtTheNextSession) {
  auto jobs = Start({"a", "b", "c"});
  ASSERT_EQ(jobs.size(), 3u);
  agent_->Report(HandleOf("a"), kSent);
  agent_->Report(HandleOf("b"), kSucceeded);
  agent_->Report(HandleOf("c"), kFailed);

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> finals = sorted({StatusWire(Succeeded("b")), StatusWire(Failed("c"))});

  // Queued but never written: the connection broke first.
  auto s1 = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s1);
  AgentTestPeer::ResendUnflushed(*agent_, *s1);
  EXPECT_EQ(sorted(s1->Lose()), finals);
  AgentTestPeer::SetSession(*agent_, nullptr);

  auto s2 = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s2);
  AgentTestPeer::ResendUnflushed(*agent_, *s2);
  EXPECT_EQ(sorted(s2->Flush()), finals);
  AgentTestPeer::SetSession(*agent_, nullptr);

  auto s3 = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s3);
  AgentTestPeer::ResendUnflushed(*agent_, *s3);
  EXPECT_EQ(s3->Size(), 0u);
}

// The session asks for a resend whenever its queue has room again after
// refusing a message; each unwritten final report is queued once per session.
TEST_F(RegistryTest, FinalReportsBeyondTheQueueFollowOldestFirstAsItHasRoom) {
  std::vector<std::string> ids, want;
  for (int i = 0; i < 40; ++i) ids.push_back("job-" + std::to_string(i));
  ASSERT_EQ(Start(ids).size(), 40u);
  for (const auto& id : ids) {
    agent_->Report(HandleOf(id), kSucceeded);
    want.push_back(StatusWire(Succeeded(id)));
  }

  auto s = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s);
  AgentTestPeer::ResendUnflushed(*agent_, *s);
  std::vector<std::string> written = s->Flush();
  EXPECT_EQ(written.size(), kOutboundCapacity);
  AgentTestPeer::ResendUnflushed(*agent_, *s);
  // Those already queued on this session are not queued again.
  AgentTestPeer::ResendUnflushed(*agent_, *s);
  for (const auto& text : s->Flush()) written.push_back(text);
  EXPECT_EQ(written, want);
  AgentTestPeer::ResendUnflushed(*agent_, *s);
  EXPECT_EQ(s->Size(), 0u);
}

TEST_F(RegistryTest, ReportWhileConnectedIsQueuedAndFlushedOnlyAfterTheWrite) {
  auto s = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s);
  auto jobs = Start({"j"});
  ASSERT_EQ(jobs.size(), 1u);
  agent_->Report(*jobs[0].job, kFailed);
  EXPECT_EQ(s->Lose(), std::vector<std::string>{StatusWire(Failed("j"))});

  // Lost with the connection: the next session sends it again.
  auto s2 = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent_, s2);
  AgentTestPeer::ResendUnflushed(*agent_, *s2);
  EXPECT_EQ(s2->Flush(), std::vector<std::string>{StatusWire(Failed("j"))});
}

TEST_F(RegistryTest, CancelReachesOnlyTheNamedRunningJob) {
  ASSERT_EQ(Start({"run1", "run2"}).size(), 2u);
  StartedJob run1 = JobOf("run1"), run2 = JobOf("run2");
  size_t lines = log_->Lines().size();

  AgentTestPeer::HandleMessage(*agent_, "job.cancel", R"({"job_id":"unknown"})");
  EXPECT_FALSE(run1.ctx.Done());
  EXPECT_FALSE(run2.ctx.Done());
  EXPECT_EQ(log_->Lines().size(), lines);

  AgentTestPeer::HandleMessage(*agent_, "job.cancel", R"({"JOB_ID":"run1"})");
  EXPECT_TRUE(run1.ctx.Done());
  EXPECT_FALSE(run2.ctx.Done());
  EXPECT_EQ(log_->Lines().size(), lines);

  // A cancelled job without a final report stays active.
  agent_->Report(*run2.job, kSucceeded);
  EXPECT_EQ(LastSnapshot().active_jobs, 1);
}

TEST_F(RegistryTest, SnapshotsCountActiveJobsAndTimeTheLastFinalReport) {
  auto jobs = Start({"x", "y", "z"});
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(LastSnapshot().active_jobs, 3);
  EXPECT_EQ(LastSnapshot().last_job, std::chrono::system_clock::time_point{});

  agent_->Report(HandleOf("x"), kSent);
  EXPECT_EQ(LastSnapshot().active_jobs, 3);
  auto before = std::chrono::system_clock::now();
  agent_->Report(HandleOf("z"), kFailed);
  auto after = std::chrono::system_clock::now();
  Status s = LastSnapshot();
  EXPECT_EQ(s.active_jobs, 2);
  EXPECT_GE(s.last_job, before);
  EXPECT_LE(s.last_job, after);
  EXPECT_FALSE(s.connected);

  AgentTestPeer::SetSession(*agent_, std::make_shared<ManualSession>());
  EXPECT_TRUE(LastSnapshot().connected);
  AgentTestPeer::SetSession(*agent_, nullptr);
  EXPECT_FALSE(LastSnapshot().connected);

  MutexLock lock(mu_);
  EXPECT_TRUE(mu_free_in_listener_);
  EXPECT_GE(snapshots_.size(), 7u);
}

TEST_F(RegistryTest, ListenerCallsFromManyThreadsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  agent_->SetStatusListener([&](const Status&) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    calls.fetch_add(1);
    inside.fetch_sub(1);
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("t" + std::to_string(i));
  auto jobs = Start(ids);
  ASSERT_EQ(jobs.size(), 8u);
  int before = calls.load();
  std::vector<std::thread> threads;
  for (const auto& j : jobs) {
    threads.emplace_back([&, j] {
      agent_->Report(*j.job, kSent);
      agent_->Report(*j.job, kSucceeded);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(calls.load() - before, 16);
}

// A stop ends every job's context and waits for each runner to let go of its
// job, up to the stop limit; a runner that does not end is given up on then.
TEST_F(RegistryTest, StopJobsEndsEveryJobAndWaitsForItsRunnerUpToTheLimit) {
  struct Case {
    const char* name;
    bool stubborn;  // the runner ignores its context
    bool ended;
  } cases[] = {{"runners that end", false, true}, {"a runner that does not end", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSettings settings;
    settings.stop_limit = c.stubborn ? std::chrono::milliseconds(200) : std::chrono::minutes(1);
    auto log = std::make_shared<LogCapture>();
    auto agent = Agent::Create(nullptr, nullptr, Logger(log), settings);
    auto cleaned_up = std::make_shared<std::atomic<int>>(0);
    auto [hold, release] = WithCancel(Context::Background());
    agent->SetJobRunner([cleaned_up, hold = hold, stubborn = c.stubborn](const Context& ctx, std::shared_ptr<JobHandle>,
                                                                         gateway::JobDispatchData,
                                                                         std::optional<SpooledJob>) {
      (stubborn ? hold : ctx).Wait();
      // What a job does after its cancel: tools killed, staged files removed.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cleaned_up->fetch_add(1);
    });
    for (const char* id : {"a", "b"}) AgentTestPeer::HandleMessage(*agent, "job.dispatch", Dispatch(id));

    EXPECT_EQ(agent->StopJobs(), c.ended);
    EXPECT_EQ(cleaned_up->load(), c.ended ? 2 : 0);
    // Nothing new starts once stopped.
    AgentTestPeer::HandleMessage(*agent, "job.dispatch", Dispatch("late"));
    EXPECT_EQ(log->Count({"job dispatched", "job_id=late"}), 0);
    release();
    EXPECT_TRUE(test::Eventually([&] { return cleaned_up->load() == 2; }));
  }
}

TEST_F(RegistryTest, AJobWhoseThreadCannotStartFailsAloneAndTheAgentGoesOn) {
  AgentSettings settings;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  settings.start_thread = [refuse](std::function<void()> body) -> Result<std::thread> {
    if (refuse->exchange(false)) return Error::New("could not start a thread: Resource temporarily unavailable");
    return StartThread(std::move(body));
  };
  auto log = std::make_shared<LogCapture>();
  auto agent = Agent::Create(nullptr, nullptr, Logger(log), settings);
  RecordingRunner runner;
  agent->SetJobRunner(runner.AsJobRunner());
  auto s = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*agent, s);

  AgentTestPeer::HandleMessage(*agent, "job.dispatch", Dispatch("no-thread"));
  AgentTestPeer::HandleMessage(*agent, "job.dispatch", Dispatch("runs"));
  auto started = runner.WaitStarted(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].dispatch.job_id, "runs");
  const std::string message = "Could not start the job: could not start a thread: Resource temporarily unavailable";
  EXPECT_EQ(s->Flush(), std::vector<std::string>{StatusWire(
                            {"no-thread", "failed", gateway::JobStatusError{"spool_error", message}, std::nullopt})});
  EXPECT_EQ(log->Count({"level=WARN msg=\"job failed\" job_id=no-thread code=spool_error"}), 1);
  // The failed job is final; the other one runs on.
  EXPECT_FALSE(started[0].ctx.Done());
  agent->Report(*started[0].job, kSent);
  EXPECT_EQ(s->Flush(), std::vector<std::string>{StatusWire(Sent("runs"))});
}

// An agent whose journal, and so its registry, keeps three ended jobs.
class BoundedRegistryTest : public RegistryTest {
 protected:
  static constexpr size_t kKept = 3;

  BoundedRegistryTest() {
    AgentSettings settings;
    settings.journal_limits.max_entries = kKept;
    agent_ = Agent::Create(nullptr, nullptr, Logger(log_), settings);
    agent_->SetJobRunner(runner_.AsJobRunner());
    AgentTestPeer::SetSession(*agent_, session_);
  }

  // Runs each job to `report`, which the session writes unless `connected`
  // is false; the runner then lets go of the job.
  void End(const std::vector<std::string>& ids, const JobReport& report, bool connected = true) {
    AgentTestPeer::SetSession(*agent_, connected ? session_ : nullptr);
    Start(ids);
    for (const auto& id : ids) agent_->Report(HandleOf(id), report);
    if (connected) session_->Flush();
    for (const auto& id : ids) runner_.Release(id);
    AgentTestPeer::SetSession(*agent_, session_);
  }

  // Whether a repeated dispatch of `id` is answered from the registry (true)
  // or runs the job anew (false).
  bool Answered(const std::string& id) {
    size_t started = runner_.Started();
    DispatchMsg(id);
    std::vector<std::string> written = session_->Flush();
    if (written.empty()) {
      EXPECT_EQ(runner_.WaitStarted(started + 1).size(), started + 1) << id << " neither answered nor run";
      return false;
    }
    EXPECT_EQ(written.size(), 1u) << id;
    EXPECT_EQ(runner_.Started(), started) << id;
    return true;
  }

  std::shared_ptr<ManualSession> session_ = std::make_shared<ManualSession>();
};

TEST_F(BoundedRegistryTest, EndedJobsBeyondTheLimitAreForgottenOldestFirst) {
  End({"e0", "e1", "e2", "e3", "e4"}, kSucceeded);
  // Forgetting waits for a job to end after the runner let go of the others.
  End({"e5"}, kFailed);

  EXPECT_TRUE(Answered("e3"));
  EXPECT_TRUE(Answered("e5"));
  for (const char* id : {"e0", "e1", "e2"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Answered(id));
    EXPECT_EQ(log_->Count({"msg=\"job dispatched\"", std::string("job_id=") + id}), 2);
  }
  // What a repeated dispatch answers is the job's last report.
  DispatchMsg("e4");
  EXPECT_EQ(session_->Flush(), std::vector<std::string>{StatusWire(Succeeded("e4"))});
}

TEST_F(BoundedRegistryTest, UnwrittenFinalReportsAndHeldJobsAreNeverForgotten) {
  std::vector<std::string> unwritten = {"u0", "u1", "u2", "u3", "u4"};
  End(unwritten, kFailed, /*connected=*/false);
  // Ended and written, but its runner still works on it.
  Start({"held"});
  agent_->Report(HandleOf("held"), kSucceeded);
  session_->Flush();
  End({"f0", "f1", "f2", "f3"}, kSucceeded);

  EXPECT_TRUE(Answered("held"));
  // The runner may still call on its host.
  agent_->Submitting(HandleOf("held"));
  EXPECT_FALSE(agent_->Withdrawn(HandleOf("held")));

  AgentTestPeer::ResendUnflushed(*agent_, *session_);
  std::vector<std::string> want;
  for (const auto& id : unwritten) want.push_back(StatusWire(Failed(id)));
  EXPECT_EQ(session_->Flush(), want);

  // Once written and let go of, they go as later jobs end.
  runner_.Release("held");
  End({"g0", "g1", "g2"}, kSucceeded);
  for (const char* id : {"u0", "u4", "held", "f3"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Answered(id));
  }
  EXPECT_TRUE(Answered("g0"));
}

// Withdrawn jobs, which the journal forgets at once, neither push out a job
// the journal still answers for nor stay for ever once their runner let go.
TEST_F(BoundedRegistryTest, WithdrawnJobsAreBoundedApartFromTheOthers) {
  End({"a", "b", "c"}, kSucceeded);
  std::vector<std::string> withdrawn = {"w0", "w1", "w2", "w3"};
  End(withdrawn, kSent);
  for (const auto& id : withdrawn) {
    AgentTestPeer::HandleMessage(*agent_, "job.cancel", R"({"job_id":")" + id + R"("})");
  }
  for (const char* id : {"a", "b", "c", "w1", "w3"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Answered(id));
  }
  EXPECT_FALSE(Answered("w0"));
}

TEST_F(RegistryTest, MessageHandlerLogsOnlyWhatItShould) {
  struct Case {
    std::string type;
    std::optional<std::string> data;
    std::vector<std::string> want;  // parts of the one expected line; empty: no line
  };
  Case cases[] = {
      {"job.dispatch", std::nullopt, {"level=WARN", "msg=\"malformed job.dispatch\"", "error=\"missing data\""}},
      {"job.dispatch", R"({"job_id":"m","copies":"2"})", {"level=WARN", "msg=\"malformed job.dispatch\""}},
      {"job.cancel", std::nullopt, {"level=WARN", "msg=\"malformed job.cancel\"", "error=\"missing data\""}},
      {"job.cancel", R"({"job_id":7})", {"level=WARN", "msg=\"malformed job.cancel\""}},
      {"welcome",
       R"({"device_id":"dev-9","heartbeat_interval_seconds":5})",
       {"level=INFO", "msg=connected", "device_id=dev-9"}},
      {"welcome", std::nullopt, {}},
      {"welcome", R"({"device_id":1})", {}},
      {"pong", "17", {}},
      {"Pong", std::nullopt, {}},
      {"job.status", R"({"job_id":"q"})", {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type \"" + c.type + "\", data " + c.data.value_or("(none)"));
    size_t before = log_->Lines().size();
    AgentTestPeer::HandleMessage(*agent_, c.type, c.data);
    auto lines = log_->Lines();
    if (c.want.empty()) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    for (const auto& part : c.want) EXPECT_THAT(lines.back(), ::testing::HasSubstr(part));
  }
  // A null payload is an all-zero record: a dispatch of the empty job id.
  AgentTestPeer::HandleMessage(*agent_, "job.dispatch", "null");
  auto jobs = runner_.WaitStarted(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].dispatch.job_id, "");
}

}  // namespace
}  // namespace qv::agent
