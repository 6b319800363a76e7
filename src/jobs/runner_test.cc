/*
 * Tests the job runner against a local development service that serves job content and documents,
 * a scripted FakeSpooler and a FakeHost that records reports and log lines. Each test builds a
 * Runner from these, runs or tracks a job, and then checks the reports, the spooler calls and the
 * staging folder. RunToEnd and WaitEnded treat a use count of one on the shared JobHandle as the
 * sign that the runner, its worker and its tracker have all released the job. FakeSpooler answers
 * status queries from a queue the test fills in order beforehand, and it answers queued once that
 * queue is empty. FakeHost's Stop changes what an ended context means to the runner, which lets
 * tests tell a host stop apart from a withdrawal.
 */
#include "jobs/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "devservice/devservice.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace qv::jobs {
namespace {

using namespace std::chrono_literals;

// Records every report the runner makes; the runner calls it from the job's
// thread, the test reads it from its own.
class FakeHost : public JobHost {
 public:
  // Appends in call order, so Statuses() shows the sequence the runner reported, such as sent,
  // printing, succeeded.
  void Report(JobHandle&, const JobReport& report) override {
    MutexLock lock(mu_);
    reports_.push_back(report);
  }
  void Submitting(JobHandle&) override {}
  // Answers true until Stop is called and false after it.
  bool Withdrawn(JobHandle&) override {
    MutexLock lock(mu_);
    return !stopping_;
  }
  const Logger& logger() const override { return logger_; }

  // From now on an ended job context means the host stops, not a withdrawal.
  void Stop() {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  // Returns a copy taken under the lock, so the caller can iterate while the runner keeps
  // reporting from its threads.
  std::vector<JobReport> Reports() {
    MutexLock lock(mu_);
    return reports_;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    // Keeps report order and maps each status to its text through gateway::JobStatusText.
    for (const auto& r : Reports()) out.emplace_back(gateway::JobStatusText(r.status));
    return out;
  }

  // Declared before logger_ because members are initialized in declaration order and logger_ is
  // built from log. Tests count or wait for lines in it.
  const std::shared_ptr<test::LogCapture> log = std::make_shared<test::LogCapture>();

 private:
  const Logger logger_{log};
  Mutex mu_;
  std::vector<JobReport> reports_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

// A spooler whose answers the test scripts before the run and whose calls it
// looks at afterwards. The runner calls it from the job's and the worker's
// threads.
class FakeSpooler : public cups::Spooler {
 public:
  using StatusAnswer = std::function<Result<cups::SpoolStatus>(const Context&)>;
  using SubmitAnswer = std::function<Result<std::string>(const Context&)>;

  // What the runner asked of the spooler.
  struct Calls {
    cups::SubmitRequest submitted;
    unsigned staged_mode = 0;  // of the staged file, while Submit ran
    std::string staged_content;
    int status_calls = 0;
    std::vector<std::string> cancels;
    bool cancel_had_deadline = false;
  };

  Error Cancel(const Context& ctx, const std::string& handle) override {
    MutexLock lock(mu_);
    calls_.cancels.push_back(handle);
    // Records true only when Cancel gets a context with a deadline that has not yet ended. A
    // cancel made on the job's already-ended context would record false.
    calls_.cancel_had_deadline = ctx.Deadline().has_value() && !ctx.Done();
    return cancel_error_;
  }
  Result<std::vector<cups::DiscoveredPrinter>> ListPrinters(const Context&) override {
    return std::vector<cups::DiscoveredPrinter>{};
  }
  Result<cups::SpoolStatus> Status(const Context& ctx, const std::string&) override {
    StatusAnswer next;
    {
      MutexLock lock(mu_);
      ++calls_.status_calls;
      // With no scripted answer left the query reports queued, so a tracker keeps polling until a
      // scripted answer ends the job.
      if (statuses_.empty()) return cups::SpoolStatus::kQueued;
      next = statuses_.front();
      statuses_.pop_front();
    }
    // Runs outside the lock because scripted answers may block in ctx.Wait(). Holding mu_ there
    // would stall Cancel, Push and Seen on other threads.
    return next(ctx);
  }
  Result<std::string> Submit(const Context& ctx, const cups::SubmitRequest& req) override {
    SubmitAnswer answer;
    {
      MutexLock lock(mu_);
      calls_.submitted = req;
      struct stat st {};
      // Reads the staged file during Submit, while it still exists. The mask keeps only the
      // permission bits, so a regular file with mode 0100600 records 0600, and a failed stat
      // records 0.
      calls_.staged_mode = stat(req.path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
      std::ifstream staged(req.path, std::ios::binary);
      calls_.staged_content.assign(std::istreambuf_iterator<char>(staged), std::istreambuf_iterator<char>());
      answer = submit_;
    }
    // Called outside the lock for the same reason as in Status, since a scripted Submit may block
    // until its context ends.
    return answer(ctx);
  }

  // The next `times` status queries answer with `fn`; later ones say queued.
  void Push(StatusAnswer fn, int times = 1) {
    MutexLock lock(mu_);
    // Appends after any earlier answers, so consecutive Push calls form one sequence in call
    // order.
    for (int i = 0; i < times; ++i) statuses_.push_back(fn);
  }
  void SetSubmit(SubmitAnswer fn) {
    MutexLock lock(mu_);
    submit_ = std::move(fn);
  }
  void SetCancelError(Error err) {
    MutexLock lock(mu_);
    cancel_error_ = std::move(err);
  }
  // Returns a copy, so later calls by the runner do not change what the test is checking.
  Calls Seen() {
    MutexLock lock(mu_);
    return calls_;
  }

  static StatusAnswer Returns(cups::SpoolStatus s) {
    return [s](const Context&) -> Result<cups::SpoolStatus> { return s; };
  }
  static StatusAnswer Fails(std::string text) {
    return [text](const Context&) -> Result<cups::SpoolStatus> { return Error::New(text); };
  }

 private:
  Mutex mu_;
  std::deque<StatusAnswer> statuses_ GUARDED_BY(mu_);
  // Submits answer with the handle "instant-1" unless SetSubmit replaces it. Tests expect that
  // handle in log lines.
  SubmitAnswer submit_ GUARDED_BY(mu_) = [](const Context&) -> Result<std::string> { return std::string("instant-1"); };
  Error cancel_error_ GUARDED_BY(mu_);
  Calls calls_ GUARDED_BY(mu_);
};

// 50 MiB, the size the failure messages call "the 50 MB limit". The document cases sit exactly at
// it, one byte above it and well above it.
constexpr size_t kLimit = 50 * 1024 * 1024;

// The names in a folder.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // If the folder cannot be opened the result is empty, so a missing folder reads as an empty one.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// How many descriptors this process has open.
size_t OpenDescriptors() { return Entries("/proc/self/fd").size() - 1; }  // less the listing's own

// Lowers this process's soft descriptor limit for the scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    // Saves both limits so the destructor can restore them.
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft limit back up.
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Gives each test a fresh staging folder under /tmp and a development service with one device. The
// 5ms poll period keeps tracking tests fast, and the 1 minute spool time-out stays out of the way
// of every test that does not lower it.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qv-runner-test-XXXXXX";
    // mkdtemp replaces the XXXXXX suffix in place, so dir holds the folder's real name afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    staging_ = dir;
    ASSERT_THAT(service_.Start(), test::IsOk());
    client_ = std::make_shared<api::Client>(service_.BaseURL(), service_.AddDevice("dev_1"), "v0.1.10");
    settings_.poll_period = 5ms;
    settings_.spool_timeout = 1min;  // only the time-out tests wait for it
    settings_.staging_dir = staging_;
    runner_ = std::make_shared<Runner>(client_, spooler_, host_, settings_);
  }
  // rmdir removes the folder only when it is empty. Tests check for leftover staged files
  // themselves with Entries.
  void TearDown() override { rmdir(staging_.c_str()); }

  // Keeps the inline flag and the registered content but adds a url; UrlWinsOverInline checks that
  // the url is the one fetched.
  gateway::JobDispatchData UrlDispatch(const std::string& id, const std::string& url) {
    gateway::JobDispatchData d = Dispatch(id);
    d.content.url = url;
    return d;
  }

  gateway::JobDispatchData Dispatch(const std::string& id) {
    gateway::JobDispatchData d;
    d.job_id = id;
    d.printer_system_name = "instant";
    d.copies = 1;
    d.content.format = "raw";
    d.content.is_inline = true;
    // Registers the job's content with the service. For job-1 that is "%!PS document of job-1", 22
    // bytes, which the log check in the first test expects as bytes=22.
    service_.SetJobContent(id, "%!PS document of " + id);
    return d;
  }

  std::string staging_;

  // Runs the job and waits until the runner, its worker and its tracker have
  // let go of it: the job has ended.
  void RunToEnd(Runner& r, const Context& ctx, gateway::JobDispatchData d,
                std::optional<SpooledJob> spooled = std::nullopt) {
    r.RunJob(ctx, job_, std::move(d), std::move(spooled));
    // Waits because RunJob can return while a worker or tracker still holds the job.
    WaitEnded();
  }
  void WaitEnded() {
    // The fixture holds one reference to job_. Copies held by the runner's threads raise the
    // count, so a count back at 1 means every holder has let go. The wait is bounded at 60s.
    ASSERT_TRUE(test::Eventually([&] { return job_.use_count() == 1; }, 60s)) << "the job never ended";
  }

  devservice::DevService service_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<FakeSpooler> spooler_ = std::make_shared<FakeSpooler>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  RunnerSettings settings_;
  std::shared_ptr<Runner> runner_;
  // Shared by several runs within one test. Each run waits for the job to end before job_ is
  // reused.
  std::shared_ptr<JobHandle> job_ = std::make_shared<JobHandle>();
};

// Scripts one queued poll, three printing polls and one completed poll. The expected reports are
// sent, printing and succeeded, so the three printing polls produce a single printing report.
TEST_F(RunnerTest, InlineJobIsStagedPrivatelySubmittedAndTracked) {
  auto d = Dispatch("job-1");
  d.title = "Report";
  d.copies = 3;
  d.options = json::Object{{"duplex", "long_edge"}};
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kQueued));
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kPrinting), 3);
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
  // Uses the default Submit answer, so the spooled handle is "instant-1", as the last expected log
  // line shows.
  RunToEnd(*runner_, Context::Background(), d);

  EXPECT_EQ(host_->Statuses(), (std::vector<std::string>{"sent", "printing", "succeeded"}));
  auto reports = host_->Reports();
  EXPECT_EQ(reports.back().completion_confidence, std::optional<std::string>("spooler"));
  EXPECT_FALSE(reports.back().error.has_value());
  FakeSpooler::Calls seen = spooler_->Seen();
  EXPECT_EQ(seen.submitted.printer_system_name, "instant");
  EXPECT_EQ(seen.submitted.title, "Report");
  EXPECT_EQ(seen.submitted.copies, 3);
  EXPECT_EQ(seen.submitted.format, "raw");
  EXPECT_EQ(json::Encode(seen.submitted.options), R"({"duplex":"long_edge"})");
  EXPECT_EQ(seen.staged_content, "%!PS document of job-1");
  // 0600 means only the owner may read or write the staged document.
  EXPECT_EQ(seen.staged_mode, 0600u);
  EXPECT_THAT(seen.submitted.path, ::testing::HasSubstr("/qvjob-"));
  // The staged file must be gone once the job has ended.
  EXPECT_NE(access(seen.submitted.path.c_str(), F_OK), 0) << "staged file left behind";

  for (const char* line : {"msg=\"job: fetching content\" job_id=job-1 printer=instant format=raw\n",
                           "msg=\"job: content fetched\" job_id=job-1 printer=instant format=raw bytes=22\n",
                           "msg=\"job: submitting to spooler\" job_id=job-1 printer=instant format=raw\n",
                           "msg=\"job: spooled\" job_id=job-1 printer=instant format=raw handle=instant-1\n"}) {
    // Each progress line must appear exactly once, with the job's id, printer and format on every
    // line.
    EXPECT_EQ(host_->log->Count({line}), 1) << line;
  }
}

TEST_F(RunnerTest, FailuresCarryTheirCodesAndMessages) {
  struct Case {
    std::string name;
    std::function<void(gateway::JobDispatchData&)> setup;
    std::string code, message;
  } cases[] = {
      {"no-source", [](auto& d) { d.content.is_inline = false; }, "content_unavailable",
       "Could not fetch the job's document: dispatch carried neither a url nor inline content"},
      {"url-404", [&](auto& d) { d.content.url = service_.DocumentURL("nope"); }, "content_unavailable",
       "Could not fetch the job's document: fetch content from " + service_.DocumentURL("nope") + ": HTTP 404"},
      {"spooler-rejects",
       [&](auto&) {
         spooler_->SetSubmit([](const Context&) -> Result<std::string> {
           return Error::New("lp -d nope -- /tmp/x: exit status 1: lp: Error - The printer or class does not exist.");
         });
       },
       "spool_error",
       "The local spooler rejected the job: lp -d nope -- /tmp/x: exit status 1: lp: Error - The printer or class does "
       "not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host and runner per case keep the reports and log counts of the cases apart.
    // spooler_ is shared, and the SetSubmit in spooler-rejects stays in force, which no other case
    // meets because that case comes last.
    auto h = std::make_shared<FakeHost>();
    auto r = std::make_shared<Runner>(client_, spooler_, h, settings_);
    auto d = Dispatch("job-" + c.name);
    c.setup(d);
    RunToEnd(*r, Context::Background(), d);
    auto reports = h->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, gateway::JobStatus::kFailed);
    ASSERT_TRUE(reports[0].error.has_value());
    EXPECT_EQ(reports[0].error->code, c.code);
    EXPECT_EQ(reports[0].error->message, c.message);
    // A failed report carries no completion confidence.
    EXPECT_FALSE(reports[0].completion_confidence.has_value());
    EXPECT_EQ(h->log->Count({"level=WARN msg=\"job failed\" job_id=job-" + c.name + " code=" + c.code}), 1);
    // Only this case reaches Submit, so only it has a staged path to check.
    if (c.name == "spooler-rejects") {
      EXPECT_NE(access(spooler_->Seen().submitted.path.c_str(), F_OK), 0) << "staged file left behind";
    }
  }
}

TEST_F(RunnerTest, AWorkerThatCannotStartFailsOnlyItsJob) {
  // Makes every worker thread fail to start, as when the process runs out of threads.
  settings_.start_thread = [](std::function<void()>) -> Result<std::thread> {
    return Error::New("could not start a thread: Resource temporarily unavailable");
  };
  auto h = std::make_shared<FakeHost>();
  auto r = std::make_shared<Runner>(client_, spooler_, h, settings_);
  RunToEnd(*r, Context::Background(), Dispatch("job-t"));
  auto reports = h->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, gateway::JobStatus::kFailed);
  EXPECT_EQ(reports[0].error->code, "spool_error");
  EXPECT_EQ(reports[0].error->message,
            "Could not start the job: could not start a thread: Resource temporarily unavailable");
  // An empty path means Submit was never called.
  EXPECT_TRUE(spooler_->Seen().submitted.path.empty()) << "submitted without a worker";
  EXPECT_THAT(Entries(staging_), ::testing::IsEmpty()) << "staged document left behind";
}

TEST_F(RunnerTest, UrlWinsOverInline) {
  service_.SetDocument("doc", "from the url");
  auto d = Dispatch("job-url");
  d.content.url = service_.DocumentURL("doc");
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
  RunToEnd(*runner_, Context::Background(), d);
  EXPECT_EQ(spooler_->Seen().staged_content, "from the url");
}

TEST_F(RunnerTest, StuckSubmissionTimesOutAndItsLateReturnIsLoggedOnce) {
  // Long enough for the fetch before it on a busy machine: the fetch ends at the time-out too.
  settings_.spool_timeout = 1s;
  // Rebuilt because the runner takes its settings at construction.
  runner_ = std::make_shared<Runner>(client_, spooler_, host_, settings_);
  auto [release_ctx, release] = WithCancel(Context::Background());
  // Submit blocks until release() ends release_ctx and then returns the handle "instant-9", after
  // the time-out has passed.
  spooler_->SetSubmit([c = release_ctx](const Context&) -> Result<std::string> {
    c.Wait();
    return std::string("instant-9");
  });
  // Called without RunToEnd, because RunJob returns once the time-out fails the job, while the
  // worker is still blocked in Submit.
  runner_->RunJob(Context::Background(), job_, Dispatch("job-stuck"));
  auto reports = host_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error->code, "spool_error");
  EXPECT_EQ(reports[0].error->message,
            "The job did not reach the local spooler within 1s; a driver or network call appears to be stuck.");
  // The abandoned worker still holds the job, so a stopping host waits for it.
  EXPECT_GT(job_.use_count(), 1);

  release();
  EXPECT_TRUE(test::Eventually([&] { return job_.use_count() == 1; }));
  // The late return is logged only after the worker gets unblocked, so the test waits for that
  // line before counting it.
  ASSERT_TRUE(host_->log->WaitFor({"abandoned job execution"}, 5s));
  EXPECT_EQ(host_->log->Count({"abandoned job execution"}), 1);
  EXPECT_EQ(
      host_->log->Count({"level=WARN msg=\"abandoned job execution finally returned\" job_id=job-stuck printer=instant "
                         "format=raw handle=instant-9 error=<nil>\n"}),
      1);
  // The late handle produces no second report, so the job stays failed.
  EXPECT_EQ(host_->Reports().size(), 1u);
}

TEST_F(RunnerTest, CancelDuringFetchReportsNothing) {
  devservice::Script stall;
  stall.stall = true;
  // Holds the content request open, so the fetch stays under way until it is cancelled.
  service_.ScriptRoute("/v1/agent/jobs/job-c/content", stall);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The service withdraws the job once the fetch has reached it.
  std::thread canceller([this, c = cancel] {
    test::Eventually([&] {
      for (const auto& r : service_.Requests()) {
        if (r.target == "/v1/agent/jobs/job-c/content") return true;
      }
      return false;
    });
    c();
  });
  RunToEnd(*runner_, ctx, Dispatch("job-c"));
  canceller.join();
  // A withdrawal during the fetch produces no report and no failure log line.
  EXPECT_TRUE(host_->Reports().empty());
  EXPECT_EQ(host_->log->Count({"job failed"}), 0);
}

TEST_F(RunnerTest, TrackingCountsOnlyConsecutiveFailures) {
  // Nine failures, then one good answer, then nine more failures, then completed. The good answer
  // resets the count, so neither run of nine fails the job and it ends as succeeded.
  spooler_->Push(FakeSpooler::Fails("lpstat: Scheduler is not running."), 9);
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kQueued));
  spooler_->Push(FakeSpooler::Fails("lpstat: Scheduler is not running."), 9);
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
  runner_->TrackJob(Context::Background(), job_, "j", "instant", "instant-1");
  WaitEnded();
  EXPECT_EQ(host_->Statuses(), std::vector<std::string>{"succeeded"});

  auto h = std::make_shared<FakeHost>();
  auto s = std::make_shared<FakeSpooler>();
  // Ten consecutive failures fail the job. Exactly ten queries are made, so the tenth consecutive
  // failure stops tracking.
  s->Push(FakeSpooler::Fails("lpstat: Scheduler is not running."), 10);
  auto r = std::make_shared<Runner>(client_, s, h, settings_);
  // Reuses job_, which the first part's WaitEnded has already seen released.
  r->TrackJob(Context::Background(), job_, "j", "instant", "instant-1");
  WaitEnded();
  auto reports = h->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error->code, "spool_error");
  EXPECT_EQ(reports[0].error->message, "Lost track of the job in the local spooler: lpstat: Scheduler is not running.");
  EXPECT_EQ(s->Seen().status_calls, 10);
}

TEST_F(RunnerTest, WithdrawalKillsTheRunningQueryAndCancelsOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kPrinting));
  // The second query withdraws the job and then blocks until its own query context ends. It can
  // only return if the runner ends that context once the job is withdrawn.
  spooler_->Push([c = cancel](const Context& q) -> Result<cups::SpoolStatus> {
    c();  // the service withdraws the job while this query runs
    q.Wait();
    return Error::New("lpstat -p: signal: killed");
  });
  // The failed cancel is expected to be logged as a warning, not reported.
  spooler_->SetCancelError(Error::New("cancel instant-1: exit status 1: cancel: cancel-job failed"));
  runner_->TrackJob(ctx, job_, "j", "instant", "instant-1");
  WaitEnded();
  // Only the first poll's printing is reported. The withdrawal adds no report.
  EXPECT_EQ(host_->Statuses(), std::vector<std::string>{"printing"});
  FakeSpooler::Calls seen = spooler_->Seen();
  // The spooled job is cancelled exactly once, with its handle. The cancel gets a context with a
  // live deadline rather than the ended job context.
  EXPECT_EQ(seen.cancels, std::vector<std::string>{"instant-1"});
  EXPECT_TRUE(seen.cancel_had_deadline);
  EXPECT_EQ(
      host_->log->Count({"level=WARN msg=\"cancel spooled job\" job_id=j error=\"cancel instant-1: exit status 1"}), 1);
}

// A host that stops ends the job's context as a withdrawal does, but the
// job stays where it is: a submission under way is abandoned unreported, and
// a job the spooler holds stays there, its handle already reported.
TEST_F(RunnerTest, AStoppingHostLeavesTheSpoolerAlone) {
  // Every run after this counts as a host stop, because Withdrawn now answers false.
  host_->Stop();
  {
    SCOPED_TRACE("stopped while submitting");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Submit ends the job's context and then waits for its own context to end before it returns an
    // error.
    spooler_->SetSubmit([c = cancel](const Context& q) -> Result<std::string> {
      c();
      q.Wait();  // as lp does once it is killed
      return Error::New("lp -d instant: signal: killed");
    });
    RunToEnd(*runner_, ctx, Dispatch("job-submitting"));
    EXPECT_TRUE(host_->Reports().empty());
    // Even when the host stops during a submission, the staged file must not be left behind.
    EXPECT_NE(access(spooler_->Seen().submitted.path.c_str(), F_OK), 0) << "staged file left behind";
  }
  {
    SCOPED_TRACE("stopped while tracking");
    // This submission succeeds with "instant-5", so the job is spooled and then tracked.
    spooler_->SetSubmit([](const Context&) -> Result<std::string> { return std::string("instant-5"); });
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The first status query ends the job's context, which now counts as a host stop.
    spooler_->Push([c = cancel](const Context& q) -> Result<cups::SpoolStatus> {
      c();
      q.Wait();
      return Error::New("lpstat -p: signal: killed");
    });
    RunToEnd(*runner_, ctx, Dispatch("job-tracked"));
    auto reports = host_->Reports();
    ASSERT_EQ(reports.size(), 1u);
    // Only the sent report with the handle goes out. No cancel is sent to the spooler and no
    // failure is logged.
    EXPECT_EQ(reports[0].status, gateway::JobStatus::kSent);
    EXPECT_EQ(reports[0].spool_handle, std::optional<std::string>("instant-5"));
    EXPECT_TRUE(spooler_->Seen().cancels.empty());
    EXPECT_EQ(host_->log->Count({"job failed"}), 0);
  }
}

TEST_F(RunnerTest, AJobTheSpoolerHeldBeforeARestartIsOnlyFollowed) {
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kPrinting), 2);
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
  gateway::JobDispatchData d;
  d.job_id = "job-resumed";
  d.printer_system_name = "slow";
  // With the second SpooledJob field set to true, only succeeded is reported, even though two
  // printing polls come first. There is no Submit and no request to the service, so a resumed job
  // is neither fetched nor resubmitted.
  RunToEnd(*runner_, Context::Background(), d, SpooledJob{"slow-7", true});
  // "printing" went out before the restart.
  EXPECT_EQ(host_->Statuses(), std::vector<std::string>{"succeeded"});
  EXPECT_TRUE(spooler_->Seen().submitted.path.empty());
  EXPECT_TRUE(service_.Requests().empty());

  auto h = std::make_shared<FakeHost>();
  auto s = std::make_shared<FakeSpooler>();
  s->Push(FakeSpooler::Returns(cups::SpoolStatus::kPrinting));
  s->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
  // With that field left at its default, the printing poll is reported again before succeeded.
  RunToEnd(*std::make_shared<Runner>(client_, s, h, settings_), Context::Background(), d, SpooledJob{"slow-7"});
  EXPECT_EQ(h->Statuses(), (std::vector<std::string>{"printing", "succeeded"}));
}

// The document streams into its staged file; whatever ends the fetch, the
// file is gone when the job is.
TEST_F(RunnerTest, DocumentsStreamIntoTheirStagedFileWhichNeverOutlivesTheJob) {
  // Every case fetches the same url through a different script. code is empty when the document
  // should be spooled, and staging_dir is empty when the test's own folder is used.
  const std::string url = service_.DocumentURL("doc");
  struct Case {
    std::string name;
    devservice::Script script;
    std::string staging_dir;  // empty: the test's
    std::string code;         // empty: the job is spooled
    std::string message;      // the failure message begins so
  } cases[] = {
      {"exactly the limit", {.body_size = kLimit}, "", "", ""},
      {"an empty document", {.body = ""}, "", "", ""},
      {"one byte over the limit",
       {.body_size = kLimit + 1},
       "",
       "content_unavailable",
       "Could not fetch the job's document: content from " + url + " exceeds the 50 MB limit"},
      {"over the limit without a length",
       {.chunked = true, .body_size = 2 * kLimit},
       "",
       "content_unavailable",
       "Could not fetch the job's document: content from " + url + " exceeds the 50 MB limit"},
      {"a length within the limit beside a longer chunked body",
       {.chunked = true, .body_size = kLimit + 1, .claimed_length = 100},
       "",
       "content_unavailable",
       "Could not fetch the job's document: content from " + url + " exceeds the 50 MB limit"},
      {"the server closes before the announced length",
       {.body_size = 1 << 20, .claimed_length = 2 * kLimit},
       "",
       "content_unavailable",
       "Could not fetch the job's document: Get \"" + url + "\": transfer closed with"},
      {"no staging folder",
       {.body = "%!PS"},
       "/nonexistent/qv-staging",
       "spool_error",
       "Could not stage the document locally: open /nonexistent/qv-staging/qvjob-*: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ScriptRoute("/docs/doc", c.script);
    auto h = std::make_shared<FakeHost>();
    auto s = std::make_shared<FakeSpooler>();
    s->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
    RunnerSettings settings = settings_;
    // Only the no-staging-folder case points staging at a folder that does not exist.
    if (!c.staging_dir.empty()) settings.staging_dir = c.staging_dir;
    RunToEnd(*std::make_shared<Runner>(client_, s, h, settings), Context::Background(), UrlDispatch("j", url));

    auto reports = h->Reports();
    ASSERT_FALSE(reports.empty());
    if (c.code.empty()) {
      EXPECT_EQ(h->Statuses(), (std::vector<std::string>{"sent", "succeeded"}));
      FakeSpooler::Calls seen = s->Seen();
      // Uses body_size when the script sets it and the literal body's length otherwise. For the
      // empty document that is 0.
      const size_t size = c.script.body_size.value_or(c.script.body.size());
      EXPECT_EQ(seen.staged_content.size(), size);
      // Every byte of a body_size body is expected to be 'x', so a missing or reordered byte would
      // show up here.
      EXPECT_EQ(seen.staged_content.find_first_not_of('x'), std::string::npos);
      EXPECT_EQ(seen.staged_mode, 0600u);
      EXPECT_EQ(h->log->Count({"msg=\"job: content fetched\" job_id=j printer=instant format=raw bytes=" +
                               std::to_string(size) + "\n"}),
                1);
    } else {
      ASSERT_EQ(reports.size(), 1u);
      ASSERT_TRUE(reports[0].error.has_value());
      EXPECT_EQ(reports[0].error->code, c.code);
      EXPECT_THAT(reports[0].error->message, ::testing::StartsWith(c.message));
      // A failed fetch or a failed stage never calls Submit.
      EXPECT_TRUE(s->Seen().submitted.path.empty()) << "a failed fetch reached the spooler";
    }
    // Checked after every case, the failed ones included.
    EXPECT_THAT(Entries(staging_), ::testing::IsEmpty()) << "staged file left behind";
  }
}

// A fetch cut short halfway through the document, by a withdrawal or by the
// spool time-out, removes what it had staged.
TEST_F(RunnerTest, AFetchEndedHalfwayRemovesItsStagedFile) {
  // Serves part of an 8 MiB document and then stalls after 1 MiB, so staging has begun but the
  // fetch cannot finish.
  service_.ScriptRoute("/docs/half", devservice::Script{.body_size = 8 << 20, .stall_after = 1 << 20});
  const std::string url = service_.DocumentURL("half");
  {
    SCOPED_TRACE("withdrawn");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Runs on its own thread because RunJob blocks while the fetch stalls. The test waits for a
    // staged file to appear and then withdraws the job.
    std::thread job([&, c = ctx] { runner_->RunJob(c, job_, UrlDispatch("j-withdrawn", url)); });
    EXPECT_TRUE(test::Eventually([&] { return !Entries(staging_).empty(); })) << "the fetch never began staging";
    cancel();
    job.join();
    EXPECT_TRUE(host_->Reports().empty());
    EXPECT_THAT(Entries(staging_), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("timed out");
    // With a 500ms time-out, RunJob on this thread returns once the job is failed.
    settings_.spool_timeout = 500ms;
    auto h = std::make_shared<FakeHost>();
    std::make_shared<Runner>(client_, spooler_, h, settings_)
        ->RunJob(Context::Background(), job_, UrlDispatch("j-late", url));
    auto reports = h->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error->code, "spool_error");
    EXPECT_EQ(reports[0].error->message,
              "The job did not reach the local spooler within 500ms; a driver or network call appears to be stuck.");
    EXPECT_THAT(Entries(staging_), ::testing::IsEmpty());
    // No late-return line is logged, because the fetch ends together with the job instead of being
    // left running.
    EXPECT_EQ(h->log->Count({"abandoned job execution"}), 0) << "the fetch ends with its job";
  }
  // Neither part reached the spooler.
  EXPECT_TRUE(spooler_->Seen().submitted.path.empty());
}

// Far more documents than run at once, from a slow server, under a
// descriptor limit that one connection per job would exceed: the fetches
// wait their turn and every job arrives.
TEST_F(RunnerTest, ManySlowDocumentsUnderALowDescriptorLimitAllArrive) {
  constexpr int kJobs = 120;
  // Each document answers after a 50ms delay and carries 64 KiB.
  service_.ScriptRoute("/docs/slow", devservice::Script{.delay = 50ms, .body_size = 64 << 10});
  const std::string url = service_.DocumentURL("slow");
  // One completed answer per job, so each tracker ends after its first poll.
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted), kJobs);
  std::vector<std::shared_ptr<JobHandle>> handles;
  for (int i = 0; i < kJobs; ++i) handles.push_back(std::make_shared<JobHandle>());
  {
    // Allows six descriptors per permitted concurrent fetch above what is open now. The limit
    // holds while the job threads run and is restored at the end of this block.
    DescriptorLimit limit(OpenDescriptors() + 6 * api::Client::kConcurrentFetches);
    std::vector<std::thread> jobs;
    for (int i = 0; i < kJobs; ++i) {
      // Each job gets its own handle, so each use count tells whether that job has ended.
      jobs.emplace_back([&, i, handle = handles[i]] {
        runner_->RunJob(Context::Background(), handle, UrlDispatch("j" + std::to_string(i), url));
      });
    }
    for (auto& t : jobs) t.join();
  }
  // Spooled jobs end once their tracker has seen them complete.
  ASSERT_TRUE(test::Eventually(
      [&] { return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.use_count() == 1; }); },
      120s));
  std::map<std::string, int> statuses;
  for (const auto& s : host_->Statuses()) ++statuses[s];
  // Each job is reported sent exactly once and succeeded exactly once, so no job failed or was
  // reported twice.
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"sent", kJobs}, {"succeeded", kJobs}}));
  EXPECT_EQ(host_->log->Count({"job failed"}), 0);
  EXPECT_THAT(Entries(staging_), ::testing::IsEmpty());
}

// With no descriptor left, the job that needed one fails with a clear text
// and the next one, once descriptors are free again, is spooled.
TEST_F(RunnerTest, ADescriptorShortageFailsOnlyTheJobThatMetIt) {
  service_.SetDocument("doc", "%!PS");
  const std::string url = service_.DocumentURL("doc");
  struct Case {
    std::string name;
    bool engine_running;
    std::string message;
  } cases[] = {
      {"before the first fetch", false,
       "Could not fetch the job's document: Get \"" + url + "\": start the transfer engine: too many open files"},
      {"with fetches running", true,
       "Could not fetch the job's document: Get \"" + url + "\": open a socket: too many open files"},
  };
  // The sanitizer checks each object type's identity once, through a pipe:
  // one job run before the descriptors are gone makes those checks, so that
  // none of them needs a descriptor later.
  spooler_->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted));
  RunToEnd(*runner_, Context::Background(), UrlDispatch("warm-up", url));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case, so in the first case none of its fetches has started the transfer
    // engine yet.
    auto client = std::make_shared<api::Client>(service_.BaseURL(), "", "v0.1.10");
    auto h = std::make_shared<FakeHost>();
    auto s = std::make_shared<FakeSpooler>();
    s->Push(FakeSpooler::Returns(cups::SpoolStatus::kCompleted), 2);
    auto runner = std::make_shared<Runner>(client, s, h, settings_);
    if (c.engine_running) {
      // Through another host name, so that its idle connection serves no later job.
      std::string other = url;
      other.replace(other.find("127.0.0.1"), 9, "localhost");
      RunToEnd(*runner, Context::Background(), UrlDispatch("warm", other));
      ASSERT_EQ(h->Statuses(), (std::vector<std::string>{"sent", "succeeded"}));
    }
    {
      // Gives 16 descriptors of headroom and then fills them all, so the next job meets an empty
      // descriptor table.
      DescriptorLimit limit(OpenDescriptors() + 16);
      std::vector<int> fillers;
      // Opens /dev/null until open fails. O_CLOEXEC keeps the fillers out of any child process.
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      // EMFILE confirms that the loop stopped at the process's descriptor limit and not for
      // another reason.
      ASSERT_EQ(errno, EMFILE);
      runner->RunJob(Context::Background(), job_, UrlDispatch("starved", url));
      // Closes the fillers before the block ends and the destructor restores the limit.
      for (int fd : fillers) close(fd);
    }
    auto reports = h->Reports();
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(reports.back().error.has_value());
    EXPECT_EQ(reports.back().error->code, "content_unavailable");
    EXPECT_EQ(reports.back().error->message, c.message);

    // Once descriptors are free again, the same runner spools the next job.
    RunToEnd(*runner, Context::Background(), UrlDispatch("after", url));
    EXPECT_EQ(h->Statuses().back(), "succeeded");
    EXPECT_THAT(Entries(staging_), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace qv::jobs
