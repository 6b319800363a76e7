#include "jobs/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/mutex.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace qv::jobs {
namespace {

using namespace std::chrono_literals;

// Records every report, from the tracker's threads.
class RecordingHost : public JobHost {
 public:
  void Report(JobHandle& job, const JobReport& report) override {
    MutexLock lock(mu_);
    reports_.emplace_back(IdOf(job), std::string(gateway::JobStatusText(report.status)));
  }
  void Submitting(JobHandle&) override {}
  bool Withdrawn(JobHandle&) override {
    MutexLock lock(mu_);
    return !stopping_;
  }
  const Logger& logger() const override { return logger_; }

  void Stop() {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  // The statuses reported for `job_id`, in order.
  std::vector<std::string> StatusesOf(const std::string& job_id) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, status] : reports_) {
      if (id == job_id) out.push_back(status);
    }
    return out;
  }
  std::vector<std::string> FailuresOf(const std::string& job_id) {
    MutexLock lock(mu_);
    return failures_[job_id];
  }
  void Fail(JobHandle& job, const std::string& message) {
    MutexLock lock(mu_);
    failures_[IdOf(job)].push_back(message);
  }

  // A job handle that names its job.
  struct Named : JobHandle {
    explicit Named(std::string i) : id(std::move(i)) {}
    const std::string id;
  };
  static const std::string& IdOf(JobHandle& job) { return static_cast<Named&>(job).id; }

  const std::shared_ptr<test::LogCapture> log = std::make_shared<test::LogCapture>();

 private:
  const Logger logger_{log};
  Mutex mu_;
  std::vector<std::pair<std::string, std::string>> reports_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> failures_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

// A spooler that answers for many jobs at once, one round at a time as the
// test releases them. Each round answers from the state the test set before
// it began (the jobs held, a failing scheduler), as one lpstat run
// would; the test changes that state while the round before is held.
class RoundSpooler : public cups::Spooler {
 public:
  struct Round {
    std::vector<std::string> handles;
    Context ctx;
  };

  Error Cancel(const Context&, const std::string& handle) override {
    MutexLock lock(mu_);
    cancels_.push_back(handle);
    cv_.NotifyAll();
    return {};
  }
  Result<std::vector<cups::DiscoveredPrinter>> ListPrinters(const Context&) override {
    return std::vector<cups::DiscoveredPrinter>{};
  }
  Result<cups::SpoolStatus> Status(const Context&, const std::string&) override {
    return Error::New("asked for one job alone");
  }
  Result<std::string> Submit(const Context&, const cups::SubmitRequest&) override { return Error::New("not here"); }
  std::vector<Result<cups::SpoolStatus>> Statuses(const Context& ctx,
                                                  const std::vector<cups::SpooledJobRef>& jobs) override {
    Context::Registration wake = ctx.OnCancel([this] {
      MutexLock lock(mu_);
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    Round round{{}, ctx};
    for (const auto& j : jobs) round.handles.push_back(j.handle);
    rounds_.push_back(round);
    const size_t n = rounds_.size();
    // What the spooler holds as the round begins, as one lpstat run would see it.
    const std::set<std::string> held = held_;
    const bool failing = failing_;
    cv_.NotifyAll();
    while (released_ < n && !ctx.Done()) cv_.Wait(mu_);
    std::vector<Result<cups::SpoolStatus>> out;
    for (const auto& j : jobs) {
      if (ctx.Done()) {
        out.emplace_back(Error::New("lpstat -p: signal: killed"));
      } else if (failing) {
        out.emplace_back(Error::New("lpstat: Scheduler is not running."));
      } else {
        out.emplace_back(held.contains(j.handle) ? cups::SpoolStatus::kQueued : cups::SpoolStatus::kCompleted);
      }
    }
    return out;
  }

  void Hold(const std::string& handle) {
    MutexLock lock(mu_);
    held_.insert(handle);
  }
  void Drop(const std::string& handle) {
    MutexLock lock(mu_);
    held_.erase(handle);
  }
  void SetFailing(bool failing) {
    MutexLock lock(mu_);
    failing_ = failing;
  }
  // Lets rounds up to `n` answer.
  void Release(size_t n) {
    MutexLock lock(mu_);
    released_ = std::max(released_, n);
    cv_.NotifyAll();
  }
  // Round `n` (from 1), once it has begun.
  Round WaitRound(size_t n) {
    MutexLock lock(mu_);
    while (rounds_.size() < n) cv_.Wait(mu_);
    return rounds_[n - 1];
  }
  size_t Rounds() {
    MutexLock lock(mu_);
    return rounds_.size();
  }
  std::vector<std::string> Cancels() {
    MutexLock lock(mu_);
    return cancels_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<Round> rounds_ GUARDED_BY(mu_);
  size_t released_ GUARDED_BY(mu_) = 0;
  std::set<std::string> held_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;
  std::vector<std::string> cancels_ GUARDED_BY(mu_);
};

// A thread starter that refuses while told to, as the system does when it
// runs out of threads.
class FlakyThreads {
 public:
  ThreadStarter AsStarter() {
    return [this](std::function<void()> body) -> Result<std::thread> {
      if (refuse) return Error::New("could not start a thread: Resource temporarily unavailable");
      ++started;
      return StartThread(std::move(body));
    };
  }
  std::atomic<bool> refuse{false};
  std::atomic<int> started{0};
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  void Make() {
    tracker_ = std::make_unique<Tracker>(
        spooler_, host_,
        [this](const Context& ctx, JobHandle& job, const std::string&, const std::string& code,
               const std::string& message) {
          if (!ctx.Done()) host_->Fail(job, code + ": " + message);
        },
        TrackerSettings{.poll_period = 20ms, .failure_limit = 10, .start_thread = threads_.AsStarter()});
  }

  // Follows job `id`, held in the spooler as handle "q-<id>".
  std::shared_ptr<JobHandle> Track(const std::string& id, const Context& ctx = Context::Background(),
                                   bool held = true) {
    auto job = std::make_shared<RecordingHost::Named>(id);
    if (held) spooler_->Hold("q-" + id);
    tracker_->Track(ctx, job, id, "q", "q-" + id, false);
    return job;
  }
  static bool Ended(const std::shared_ptr<JobHandle>& job) {
    return test::Eventually([&] { return job.use_count() == 1; }, 60s);
  }

  std::shared_ptr<RoundSpooler> spooler_ = std::make_shared<RoundSpooler>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  FlakyThreads threads_;
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(TrackerTest, ManyJobsShareEachRound) {
  std::vector<std::shared_ptr<JobHandle>> jobs;
  for (int i = 0; i < 300; ++i) jobs.push_back(Track("j" + std::to_string(i)));
  // Each job is read queued twice, then leaves the spooler and is read done
  // in its third round.
  std::map<std::string, int> asked;
  auto all_read = [&] {
    return asked.size() == jobs.size() &&
           std::all_of(asked.begin(), asked.end(), [](auto& a) { return a.second >= 3; });
  };
  size_t n = 0;
  while (!all_read()) {
    ASSERT_LT(n, 10u) << "the rounds grow with the jobs";
    RoundSpooler::Round round = spooler_->WaitRound(++n);
    std::set<std::string> distinct(round.handles.begin(), round.handles.end());
    EXPECT_EQ(distinct.size(), round.handles.size()) << "a job asked twice in round " << n;
    for (const auto& h : round.handles) {
      if (++asked[h] == 2) spooler_->Drop(h);
    }
    spooler_->Release(n);
  }
  for (const auto& j : jobs) {
    ASSERT_TRUE(Ended(j));
    EXPECT_EQ(host_->StatusesOf(RecordingHost::IdOf(*j)), std::vector<std::string>{"succeeded"});
  }
  // One round that may have begun while the jobs were joining, then three
  // that every job shares.
  EXPECT_LE(n, 4u);
}

TEST_F(TrackerTest, AJobThatJoinsDuringARoundIsNotReadFromIt) {
  auto early = Track("early");
  RoundSpooler::Round first = spooler_->WaitRound(1);
  // Submitted while round 1 runs: round 1 began before the spooler held it,
  // so its listing cannot show the job.
  auto late = Track("late");
  spooler_->Release(1);
  RoundSpooler::Round second = spooler_->WaitRound(2);
  EXPECT_EQ(first.handles, std::vector<std::string>{"q-early"});
  EXPECT_EQ(std::set<std::string>(second.handles.begin(), second.handles.end()),
            (std::set<std::string>{"q-early", "q-late"}));
  spooler_->Release(2);
  spooler_->WaitRound(3);
  EXPECT_TRUE(host_->StatusesOf("late").empty());
  EXPECT_TRUE(host_->StatusesOf("early").empty());

  spooler_->Drop("q-late");
  spooler_->Release(3);
  spooler_->WaitRound(4);
  spooler_->Release(4);
  EXPECT_TRUE(Ended(late));
  EXPECT_EQ(host_->StatusesOf("late"), std::vector<std::string>{"succeeded"});
  EXPECT_TRUE(host_->StatusesOf("early").empty());
}

TEST_F(TrackerTest, EachJobCountsItsOwnFailures) {
  spooler_->SetFailing(true);
  auto old_job = Track("old");
  size_t n = 1;
  for (; n <= 8; ++n) {
    spooler_->WaitRound(n);
    spooler_->Release(n);
  }
  // "new" joins while the ninth failed round for "old" is under way.
  spooler_->WaitRound(n);
  auto new_job = Track("new");
  spooler_->Release(n++);
  EXPECT_EQ(spooler_->WaitRound(n).handles.size(), 2u);
  spooler_->Release(n++);
  EXPECT_TRUE(Ended(old_job));
  EXPECT_EQ(host_->FailuresOf("old"),
            std::vector<std::string>{
                "spool_error: Lost track of the job in the local spooler: lpstat: Scheduler is not running."});

  // Eight more failures make nine for "new"; an answer starts its count again.
  for (int k = 0; k < 8; ++k, ++n) {
    spooler_->WaitRound(n);
    if (k == 7) spooler_->SetFailing(false);
    spooler_->Release(n);
  }
  EXPECT_EQ(spooler_->WaitRound(n).handles, std::vector<std::string>{"q-new"});
  spooler_->SetFailing(true);
  spooler_->Release(n++);
  for (int k = 0; k < 9; ++k, ++n) {
    spooler_->WaitRound(n);
    spooler_->Release(n);
  }
  spooler_->WaitRound(n);
  EXPECT_TRUE(host_->FailuresOf("new").empty());
  EXPECT_GT(new_job.use_count(), 1) << "the job stopped being followed";
  spooler_->Release(n);
  EXPECT_TRUE(Ended(new_job));
  EXPECT_EQ(host_->FailuresOf("new").size(), 1u);
}

TEST_F(TrackerTest, AWithdrawnJobStopsAtOnce) {
  auto [a_ctx, withdraw_a] = WithCancel(Context::Background());
  auto [b_ctx, withdraw_b] = WithCancel(Context::Background());
  auto a = Track("a", a_ctx);
  auto b = Track("b", b_ctx);
  RoundSpooler::Round round = spooler_->WaitRound(1);
  ASSERT_EQ(round.handles.size(), 2u);

  // While the round is held, "a" is withdrawn: it is cancelled in the
  // spooler and let go at once, and the round goes on for "b".
  withdraw_a();
  EXPECT_TRUE(Ended(a));
  EXPECT_TRUE(test::Eventually([&] { return spooler_->Cancels() == std::vector<std::string>{"q-a"}; }));
  EXPECT_FALSE(round.ctx.Done());

  // With nobody left, the round's queries are stopped.
  withdraw_b();
  EXPECT_TRUE(Ended(b));
  EXPECT_TRUE(test::Eventually([&] { return round.ctx.Done(); }));
  EXPECT_TRUE(test::Eventually([&] { return spooler_->Cancels().size() == 2; }));
  spooler_->Release(1);
  EXPECT_TRUE(host_->StatusesOf("a").empty()) << "a withdrawn job reported";
  EXPECT_TRUE(host_->StatusesOf("b").empty());
  EXPECT_TRUE(host_->FailuresOf("b").empty());

  // A host that stops ends the job's context too, and the job stays in the spooler.
  host_->Stop();
  auto [c_ctx, stop_c] = WithCancel(Context::Background());
  auto c = Track("c", c_ctx);
  stop_c();
  EXPECT_TRUE(Ended(c));
  EXPECT_EQ(spooler_->Cancels().size(), 2u);
}

TEST_F(TrackerTest, AThreadThatCannotStartFailsOnlyItsJob) {
  threads_.refuse = true;
  auto first = Track("first");
  EXPECT_TRUE(Ended(first));
  EXPECT_EQ(host_->FailuresOf("first"),
            std::vector<std::string>{"spool_error: Lost track of the job in the local spooler: could not start a "
                                     "thread: Resource temporarily unavailable"});
  threads_.refuse = false;
  auto second = Track("second", Context::Background(), /*held=*/false);
  spooler_->WaitRound(1);
  spooler_->Release(1);
  EXPECT_TRUE(Ended(second));
  EXPECT_EQ(host_->StatusesOf("second"), std::vector<std::string>{"succeeded"});

  // With the poller running and no helper to be had, a withdrawn job is still
  // cancelled, by the poller.
  threads_.refuse = true;
  auto [ctx, withdraw] = WithCancel(Context::Background());
  auto third = Track("third", ctx);
  withdraw();
  EXPECT_TRUE(Ended(third));
  EXPECT_EQ(spooler_->Cancels(), std::vector<std::string>{"q-third"});
  EXPECT_TRUE(host_->FailuresOf("third").empty());
}

TEST_F(TrackerTest, FewThreadsForManyJobs) {
  std::vector<std::shared_ptr<JobHandle>> jobs;
  std::vector<CancelFunc> withdraw;
  for (int i = 0; i < 500; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    jobs.push_back(Track("j" + std::to_string(i), ctx));
    withdraw.push_back(cancel);
  }
  spooler_->WaitRound(1);
  spooler_->Release(1000000);
  for (auto& w : withdraw) w();
  for (const auto& j : jobs) EXPECT_TRUE(Ended(j));
  EXPECT_EQ(spooler_->Cancels().size(), jobs.size());
  // The poller and a few helpers, whatever the number of jobs.
  EXPECT_LE(threads_.started, 5);
}

}  // namespace
}  // namespace qv::jobs
