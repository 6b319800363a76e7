// Print jobs end to end: the development service dispatches over a real
// WebSocket, the agent fetches over HTTP, and the private cupsd prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "cups/spooler.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/private_cups.h"
#include "testing/subprocess.h"

namespace qv::jobs {
namespace {

using namespace std::chrono_literals;

// Counts submissions per title (each test job's title is its id) on the way to CUPS.
class CountingSpooler : public cups::Spooler {
 public:
  explicit CountingSpooler(std::shared_ptr<cups::Spooler> inner) : inner_(std::move(inner)) {}
  Error Cancel(const Context& ctx, const std::string& handle) override {
    {
      std::lock_guard lock(mu_);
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
  Result<std::string> Submit(const Context& ctx, const cups::SubmitRequest& req) override {
    {
      std::lock_guard lock(mu_);
      ++submits_[req.title];
    }
    auto r = inner_->Submit(ctx, req);
    if (r.ok()) {
      std::lock_guard lock(mu_);
      handles_[req.title] = r.value();
    }
    return r;
  }
  std::map<std::string, int> Submits() {
    std::lock_guard lock(mu_);
    return submits_;
  }
  std::string Handle(const std::string& title) {
    std::lock_guard lock(mu_);
    return handles_.count(title) ? handles_[title] : "";
  }
  std::vector<std::string> Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }

 private:
  std::shared_ptr<cups::Spooler> inner_;
  std::mutex mu_;
  std::map<std::string, int> submits_;          // guarded by mu_
  std::map<std::string, std::string> handles_;  // guarded by mu_
  std::vector<std::string> cancels_;            // guarded by mu_
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_CUPS();
    ASSERT_THAT(service_.Start(), test::IsOk());
    setenv("TMPDIR", staging_.Path().c_str(), 1);
    auto platform = cups::Spooler::Create();
    ASSERT_TRUE(platform.ok()) << platform.error().text();
    spooler_ = std::make_shared<CountingSpooler>(platform.value());
    Start();
  }

  void TearDown() override {
    Stop();
    unsetenv("TMPDIR");
  }

  void Start(RunnerSettings rs = FastRunner()) {
    client_ = std::make_shared<api::Client>(service_.BaseURL(), service_.AddDevice("dev_1"), "v0.1.10");
    agent::AgentSettings as;
    as.initial_backoff = 50ms;
    as.max_backoff = 200ms;
    agent_ = agent::Agent::Create(client_, spooler_, Logger(log_), as);
    runner_ = std::make_shared<Runner>(client_, spooler_, agent_, rs);
    agent_->SetJobRunner(runner_->AsJobRunner());
    std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
    run_thread_ = std::thread([this] { run_result_ = agent_->Run(run_ctx_); });
    ASSERT_TRUE(service_.WaitConnected(10s));
  }

  void Stop() {
    if (!run_thread_.joinable()) return;
    stop_();
    run_thread_.join();
    EXPECT_TRUE(run_result_.ok()) << run_result_.text();
  }

  static RunnerSettings FastRunner() {
    RunnerSettings rs;
    rs.poll_period = 100ms;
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

  // The "job.status" payloads received for `id`, in arrival order.
  std::vector<gateway::JobStatusData> Statuses(const std::string& id) {
    std::vector<gateway::JobStatusData> out;
    for (const auto& m : service_.Messages()) {
      auto env = gateway::DecodeMessage(m.text);
      if (!env.ok() || env.value().type != "job.status" || !env.value().data) continue;
      auto st = gateway::DecodeJobStatus(*env.value().data);
      if (st.ok() && st.value().job_id == id) out.push_back(st.value());
    }
    return out;
  }
  std::vector<std::string> StatusNames(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : Statuses(id)) out.push_back(s.status);
    return out;
  }

  bool HasFinal(const std::string& id) {
    for (const auto& s : Statuses(id)) {
      if (s.status == "succeeded" || s.status == "failed") return true;
    }
    return false;
  }
  // Waits until `id` has a final report (or the limit passes).
  bool WaitFinal(const std::string& id, std::chrono::seconds limit = 30s) {
    auto end = Clock::now() + limit;
    while (!HasFinal(id)) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool WaitStatus(const std::string& id, const std::string& status, std::chrono::seconds limit = 30s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (const auto& s : StatusNames(id)) {
        if (s == status) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool StagingEmpty() { return std::filesystem::is_empty(staging_.Path()); }

  static bool InUnfinishedList(const std::string& handle) {
    auto r = test::RunProgram({"lpstat", "-W", "not-completed", "-o"}, {{"LC_ALL", "C"}});
    return r.out.find(handle + " ") != std::string::npos;
  }

  test::TempDir staging_;
  devservice::DevService service_;
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<CountingSpooler> spooler_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Runner> runner_;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread run_thread_;
  Error run_result_;
};

TEST_F(Pipeline, InstantQueueGoesSentThenSucceeded) {
  // A first poll a second in: time enough for CUPS to finish the job even on a busy machine.
  Stop();
  RunnerSettings rs = FastRunner();
  rs.poll_period = 1s;
  Start(rs);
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
  ASSERT_TRUE(log_->WaitFor({"job failed", "secret-auth"}, 10s));
  for (const auto& m : service_.Messages()) {
    EXPECT_EQ(m.text.find("S3cretPw"), std::string::npos) << m.text;
    EXPECT_EQ(m.text.find("S1gnature"), std::string::npos) << m.text;
  }
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.find("S3cretPw"), std::string::npos) << line;
    EXPECT_EQ(line.find("S1gnature"), std::string::npos) << line;
  }
}

TEST_F(Pipeline, CancelWhileTrackingCancelsTheSpooledJobAndReportsNothingMore) {
  Dispatch("cancel-1", "slow");
  ASSERT_TRUE(WaitStatus("cancel-1", "printing"));
  std::string handle = spooler_->Handle("cancel-1");
  ASSERT_FALSE(handle.empty());
  ASSERT_TRUE(service_.CancelJob("cancel-1"));
  for (int i = 0; i < 200 && InUnfinishedList(handle); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(InUnfinishedList(handle));
  EXPECT_EQ(spooler_->Cancels(), std::vector<std::string>{handle});
  std::this_thread::sleep_for(500ms);  // several poll periods: nothing further may arrive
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
  for (int i = 0; i < 250 && !fetching(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fetching());
  ASSERT_TRUE(service_.CancelJob("fetch-1"));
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
  EXPECT_TRUE(log_->WaitFor({"abandoned job execution"}, 10s));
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
  std::string handle = spooler_->Handle("offline-1");
  for (int i = 0; i < 300 && InUnfinishedList(handle); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // tracking sees it complete while no session is up
  int before = service_.Connections();
  service_.RefuseHandshakes(0);
  ASSERT_TRUE(service_.WaitConnected(10s, before + 1));
  ASSERT_TRUE(WaitFinal("offline-1"));
  // The final report is the first thing the new session carries.
  for (const auto& m : service_.Messages()) {
    if (m.connection != before + 1) continue;
    EXPECT_NE(m.text.find(R"("job_id":"offline-1","status":"succeeded")"), std::string::npos) << m.text;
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
  auto end = Clock::now() + 120s;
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
