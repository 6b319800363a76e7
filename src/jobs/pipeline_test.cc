// Print jobs end to end: the development service dispatches over a real
// WebSocket, the agent fetches over HTTP, and the private cupsd prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "base/mutex.h"
#include "cups/spooler.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/private_cups.h"
#include "testing/secrets.h"
#include "testing/subprocess.h"

namespace qv::jobs {
namespace {

using namespace std::chrono_literals;

// Whether CUPS still lists `handle` among its unfinished jobs.
bool InUnfinishedList(const std::string& handle) {
  auto r = test::RunProgram({"lpstat", "-W", "not-completed", "-o"}, {{"LC_ALL", "C"}});
  return r.out.find(handle + " ") != std::string::npos;
}

// Other tests print to the same queues at the same time, so CUPS may take a
// while to reach a job; waits for it are generous.
constexpr auto kCupsLimit = 120s;

// Counts submissions per title (each test job's title is its id) on the way
// to CUPS. Called from the jobs' threads; read by the test.
class CountingSpooler : public cups::Spooler {
 public:
  explicit CountingSpooler(std::shared_ptr<cups::Spooler> inner) : inner_(std::move(inner)) {}
  Error Cancel(const Context& ctx, const std::string& handle) override {
    {
      MutexLock lock(mu_);
      cancels_.push_back(handle);
    }
    return inner_->Cancel(ctx, handle);
  }
  Result<std::vector<cups::DiscoveredPrinter>> ListPrinters(const Context& ctx) override {
    return inner_->ListPrinters(ctx);
  }
  Result<cups::SpoolStatus> Status(const Context& ctx, const std::string& handle) override {
    return inner_->Status(ctx, handle);
  }
  std::vector<Result<cups::SpoolStatus>> Statuses(const Context& ctx,
                                                  const std::vector<cups::SpooledJobRef>& jobs) override {
    bool wait = false;
    {
      MutexLock lock(mu_);
      wait = query_finished_only_;
    }
    for (const auto& job : jobs) {
      if (wait) test::Eventually([&] { return !InUnfinishedList(job.handle); }, kCupsLimit);
    }
    return inner_->Statuses(ctx, jobs);
  }
  Result<std::string> Submit(const Context& ctx, const cups::SubmitRequest& req) override {
    {
      MutexLock lock(mu_);
      ++submits_[req.title];
    }
    auto r = inner_->Submit(ctx, req);
    if (r.ok()) {
      MutexLock lock(mu_);
      handles_[req.title] = *r;
    }
    return r;
  }

  // From now on a status query first waits until CUPS has finished the job,
  // so the runner never sees it queued or printing.
  void QueryFinishedJobsOnly() {
    MutexLock lock(mu_);
    query_finished_only_ = true;
  }
  std::map<std::string, int> Submits() {
    MutexLock lock(mu_);
    return submits_;
  }
  std::string Handle(const std::string& title) {
    MutexLock lock(mu_);
    auto it = handles_.find(title);
    return it == handles_.end() ? "" : it->second;
  }
  std::vector<std::string> Cancels() {
    MutexLock lock(mu_);
    return cancels_;
  }

 private:
  const std::shared_ptr<cups::Spooler> inner_;
  Mutex mu_;
  bool query_finished_only_ GUARDED_BY(mu_) = false;
  std::map<std::string, int> submits_ GUARDED_BY(mu_);
  std::map<std::string, std::string> handles_ GUARDED_BY(mu_);
  std::vector<std::string> cancels_ GUARDED_BY(mu_);
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_CUPS();
    ASSERT_THAT(service_.Start(), test::IsOk());
    setenv("TMPDIR", staging_.Path().c_str(), 1);
    auto platform = cups::Spooler::Create();
    ASSERT_THAT(platform, test::IsOk());
    spooler_ = std::make_shared<CountingSpooler>(*platform);
    Start();
  }

  // No secret of the test reaches a log line or a message.
  void TearDown() override {
    Stop();
    unsetenv("TMPDIR");
    for (const auto& line : log_->Lines()) secrets_.AddText("the log", line);
    for (const auto& m : service_.Messages()) secrets_.AddText("a message", m.text);
    secrets_.ExpectNone();
  }

  void Start(RunnerSettings rs = FastRunner()) {
    // A session of this agent's own: the service may not have noticed yet
    // that the previous agent's went.
    int connections = service_.Connections();
    std::string token = service_.AddDevice("dev_1");
    secrets_.AddSecret(token);
    client_ = std::make_shared<api::Client>(service_.BaseURL(), token, "v0.1.10");
    agent::AgentSettings as;
    as.initial_backoff = 50ms;
    as.max_backoff = 200ms;
    agent_ = agent::Agent::Create(client_, spooler_, Logger(log_), as);
    runner_ = std::make_shared<Runner>(client_, spooler_, agent_, rs);
    agent_->SetJobRunner(runner_->AsJobRunner());
    agent_->SetStatusListener([this](const agent::Status& s) {
      MutexLock lock(status_mu_);
      status_ = s;
    });
    std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
    run_thread_ = std::thread([this] { run_result_ = agent_->Run(run_ctx_); });
    ASSERT_TRUE(service_.WaitConnected(10s, connections + 1));
  }

  void Stop() {
    if (!run_thread_.joinable()) return;
    stop_();
    run_thread_.join();
    EXPECT_THAT(run_result_, test::IsOk());
  }

  // Polls twenty times as often as in production and tolerates failed
  // queries for as long: 200 in a row, 20 s.
  static RunnerSettings FastRunner() {
    RunnerSettings rs;
    rs.poll_period = 100ms;
    rs.failure_limit = 200;
    return rs;
  }

  // Sends a "job.dispatch" whose title is the job id; false when no session is up.
  bool Send(const std::string& id, const std::string& printer, const std::string& content = "") {
    service_.SetJobContent(id, "document " + id + "\n");
    std::string data = R"({"job_id":")" + id + R"(","printer_id":"p1","printer_system_name":")" + printer +
                       R"(","title":")" + id + R"(","copies":1,"options":null,"content":)" +
                       (content.empty() ? R"({"format":"raw","inline":true})" : content) + "}";
    return service_.DispatchJob(data);
  }
  void Dispatch(const std::string& id, const std::string& printer, const std::string& content = "") {
    EXPECT_TRUE(Send(id, printer, content)) << id;
  }

  // The "job.status" payload a message carries, if any.
  static std::optional<gateway::JobStatusData> StatusIn(const devservice::RecordedMessage& m) {
    auto env = gateway::DecodeMessage(m.text);
    if (!env.ok() || env->type != "job.status" || !env->data) return std::nullopt;
    auto st = gateway::DecodeJobStatus(*env->data);
    if (!st.ok()) return std::nullopt;
    return *std::move(st);
  }

  // The "job.status" payloads received for `id`, in arrival order.
  std::vector<gateway::JobStatusData> Statuses(const std::string& id) {
    std::vector<gateway::JobStatusData> out;
    for (const auto& m : service_.Messages()) {
      auto st = StatusIn(m);
      if (st && st->job_id == id) out.push_back(*st);
    }
    return out;
  }
  std::vector<std::string> StatusNames(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : Statuses(id)) out.push_back(s.status);
    return out;
  }

  static bool IsFinal(const gateway::JobStatusData& s) { return s.status == "succeeded" || s.status == "failed"; }
  bool HasFinal(const std::string& id) {
    for (const auto& s : Statuses(id)) {
      if (IsFinal(s)) return true;
    }
    return false;
  }
  // Waits until a report for `id` satisfies `match`.
  bool WaitReport(const std::string& id, const std::function<bool(const gateway::JobStatusData&)>& match,
                  std::chrono::seconds limit = kCupsLimit) {
    return service_
        .WaitForMessage(
            [&](const devservice::RecordedMessage& m) {
              auto st = StatusIn(m);
              return st && st->job_id == id && match(*st);
            },
            limit)
        .has_value();
  }
  bool WaitFinal(const std::string& id) { return WaitReport(id, IsFinal); }
  bool WaitStatus(const std::string& id, const std::string& status) {
    return WaitReport(id, [&](const gateway::JobStatusData& s) { return s.status == status; });
  }

  // The agent's status as its listener saw it last.
  agent::Status AgentStatus() {
    MutexLock lock(status_mu_);
    return status_;
  }

  // The CUPS tools the agent runs keep files of their own in TMPDIR for a
  // moment too; a staged document left behind stays for good.
  bool StagingEmpty() {
    return test::Eventually([&] { return std::filesystem::is_empty(staging_.Path()); });
  }

  test::TempDir staging_;
  devservice::DevService service_;
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  test::SecretScan secrets_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<CountingSpooler> spooler_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Runner> runner_;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread run_thread_;
  Error run_result_;
  Mutex status_mu_;
  agent::Status status_ GUARDED_BY(status_mu_);
};

TEST_F(Pipeline, InstantQueueGoesSentThenSucceeded) {
  // Done before the runner's first look, however long CUPS took to get to it.
  spooler_->QueryFinishedJobsOnly();
  Dispatch("inst-1", "instant");
  ASSERT_TRUE(WaitFinal("inst-1"));
  EXPECT_EQ(StatusNames("inst-1"), (std::vector<std::string>{"sent", "succeeded"}));
  EXPECT_EQ(Statuses("inst-1").back().completion_confidence, std::optional<std::string>("spooler"));
  EXPECT_TRUE(StagingEmpty());
}

TEST_F(Pipeline, HoldingQueueShowsPrintingOnce) {
  Dispatch("slow-1", "slow");
  ASSERT_TRUE(WaitFinal("slow-1"));
  EXPECT_EQ(StatusNames("slow-1"), (std::vector<std::string>{"sent", "printing", "succeeded"}));
}

TEST_F(Pipeline, FailuresReachTheServiceWithTheirCodes) {
  std::string url = service_.DocumentURL("missing.pdf");
  Dispatch("bad-url", "instant", R"({"format":"raw","url":")" + url + R"("})");
  Dispatch("bad-printer", "no-such-printer");
  ASSERT_TRUE(WaitFinal("bad-url"));
  ASSERT_TRUE(WaitFinal("bad-printer"));

  auto url_reports = Statuses("bad-url");
  ASSERT_EQ(url_reports.size(), 1u);
  EXPECT_EQ(url_reports[0].error->code, "content_unavailable");
  EXPECT_EQ(url_reports[0].error->message,
            "Could not fetch the job's document: fetch content from " + url + ": HTTP 404");

  auto lp_reports = Statuses("bad-printer");
  ASSERT_EQ(lp_reports.size(), 1u);
  EXPECT_EQ(lp_reports[0].error->code, "spool_error");
  EXPECT_EQ(lp_reports[0].error->message.rfind(
                "The local spooler rejected the job: lp -d no-such-printer -t bad-printer -o raw -- ", 0),
            0u)
      << lp_reports[0].error->message;
  EXPECT_NE(lp_reports[0].error->message.find("The printer or class does not exist."), std::string::npos);
  EXPECT_TRUE(StagingEmpty());
}

TEST_F(Pipeline, DocumentURLSecretsReachNoReportAndNoLogLine) {
  secrets_.AddBasicAuth("alice", "S3cretPw");
  secrets_.AddSecret("S1gnature");
  service_.SetDocument("signed.pdf", "x", std::make_pair(std::string("alice"), std::string("other")));
  const std::string port = std::to_string(service_.Port());
  Dispatch("secret-url", "instant",
           R"({"format":"raw","url":"http://alice:S3cretPw@127.0.0.1:)" + port + R"(/docs/signed.pdf?sig=S1gnature"})");
  Dispatch("secret-auth", "instant",
           R"({"format":"raw","url":"http://127.0.0.1:1/docs/signed.pdf?sig=S1gnature",)"
           R"("fetch_auth":{"type":"basic","username":"alice","password":"S3cretPw"}})");
  ASSERT_TRUE(WaitFinal("secret-url"));
  ASSERT_TRUE(WaitFinal("secret-auth"));

  auto reports = Statuses("secret-url");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error->message,
            "Could not fetch the job's document: fetch content from http://alice@127.0.0.1:" + port +
                "/docs/signed.pdf?\u2026: HTTP 401");
  // The log and the messages are scanned for them at the end.
  ASSERT_TRUE(log_->WaitFor({"job failed", "secret-auth"}, 10s));
}

TEST_F(Pipeline, CancelWhileTrackingCancelsTheSpooledJobAndReportsNothingMore) {
  Dispatch("cancel-1", "slow");
  ASSERT_TRUE(WaitStatus("cancel-1", "printing"));
  std::string handle = spooler_->Handle("cancel-1");
  ASSERT_FALSE(handle.empty());
  ASSERT_TRUE(service_.CancelJob("cancel-1"));
  // Cancelling in the spooler is the last thing the job does.
  ASSERT_TRUE(test::Eventually([&] { return !spooler_->Cancels().empty(); }, kCupsLimit));
  EXPECT_EQ(spooler_->Cancels(), std::vector<std::string>{handle});
  EXPECT_TRUE(test::Eventually([&] { return !InUnfinishedList(handle); }, kCupsLimit));
  EXPECT_EQ(StatusNames("cancel-1"), (std::vector<std::string>{"sent", "printing"}));
}

TEST_F(Pipeline, CancelDuringFetchSendsNoStatusAtAll) {
  devservice::Script stall;
  stall.stall = true;
  service_.ScriptRoute("/v1/agent/jobs/fetch-1/content", stall);
  Dispatch("fetch-1", "instant");
  auto fetching = [&] {
    for (const auto& r : service_.Requests()) {
      if (r.target.find("fetch-1") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::Eventually(fetching));
  ASSERT_TRUE(service_.CancelJob("fetch-1"));
  // Nothing marks the moment the job gives up; a wrong report would come
  // within this time on any machine.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(StatusNames("fetch-1").empty());
  EXPECT_TRUE(spooler_->Submits().empty());
  EXPECT_EQ(log_->Count({"job failed"}), 0);
}

TEST_F(Pipeline, StuckSubmissionTimesOutAndItsLateReturnIsLogged) {
  Stop();
  test::TempDir bin;
  std::string fake_lp = bin / "lp";
  std::ofstream(fake_lp) << "#!/bin/sh\nsleep 2\necho 'request id is instant-4242 (1 file(s))'\n";
  chmod(fake_lp.c_str(), 0755);
  std::string path = getenv("PATH");
  setenv("PATH", (bin.Path() + ":" + path).c_str(), 1);
  RunnerSettings rs = FastRunner();
  rs.spool_timeout = 500ms;
  Start(rs);

  Dispatch("stuck-1", "instant");
  ASSERT_TRUE(WaitFinal("stuck-1"));
  auto reports = Statuses("stuck-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error->message,
            "The job did not reach the local spooler within 500ms; a driver or network call appears to be stuck.");
  EXPECT_TRUE(log_->WaitFor({"abandoned job execution"}, 60s));
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(log_->Count({"abandoned job execution"}), 1);
  EXPECT_EQ(log_->Count({"level=WARN msg=\"abandoned job execution finally returned\" job_id=stuck-1 printer=instant "
                         "format=raw handle=instant-4242 error=<nil>\n"}),
            1);
  EXPECT_EQ(Statuses("stuck-1").size(), 1u);
}

TEST_F(Pipeline, AFinalReportMadeWhileDisconnectedArrivesOnTheNextConnection) {
  Dispatch("offline-1", "slow");
  ASSERT_TRUE(WaitStatus("offline-1", "printing"));
  service_.RefuseHandshakes(503);
  service_.Drop();
  // Tracking sees the job complete while no session is up.
  ASSERT_TRUE(
      test::Eventually([&] { return AgentStatus().last_job != std::chrono::system_clock::time_point{}; }, kCupsLimit));
  EXPECT_FALSE(AgentStatus().connected);
  EXPECT_FALSE(HasFinal("offline-1"));
  int before = service_.Connections();
  service_.RefuseHandshakes(0);
  ASSERT_TRUE(service_.WaitConnected(10s, before + 1));
  ASSERT_TRUE(WaitFinal("offline-1"));
  // The final report is the first thing the new session carries.
  for (const auto& m : service_.Messages()) {
    if (m.connection != before + 1) continue;
    EXPECT_THAT(m.text, ::testing::HasSubstr(R"("job_id":"offline-1","status":"succeeded")"));
    break;
  }
}

TEST_F(Pipeline, DroppedConnectionsLoseNoFinalReportAndPrintNothingTwice) {
  constexpr int kJobs = 100;
  std::atomic<bool> done{false};
  std::thread chaos([&] {
    std::mt19937 r(7);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + r() % 300));
      service_.Drop();
    }
  });
  std::set<std::string> pending;
  for (int i = 0; i < kJobs; ++i) pending.insert("chaos-" + std::to_string(i));
  // Dispatch until each is accepted; after a drop, the service dispatches
  // again what it has no final report for, as a real one would.
  auto end = Clock::now() + kCupsLimit;
  while (Clock::now() < end) {
    std::set<std::string> open;
    for (const auto& id : pending) {
      if (!HasFinal(id)) open.insert(id);
    }
    if (open.empty()) break;
    for (const auto& id : open) {
      service_.WaitConnected(5s);
      Send(id, "instant");
    }
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  chaos.join();
  for (const auto& id : pending) {
    EXPECT_TRUE(HasFinal(id)) << id << " never reached a final report";
  }
  for (const auto& [title, count] : spooler_->Submits()) EXPECT_EQ(count, 1) << title << " was submitted twice";
  EXPECT_EQ(spooler_->Submits().size(), static_cast<size_t>(kJobs));
}

}  // namespace
}  // namespace qv::jobs
