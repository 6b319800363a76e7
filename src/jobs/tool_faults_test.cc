// The CUPS tools misbehave under a running agent: they hang, or print
// garbage. The agent, its runner and the real CUPS tools run in this process
// against a cupsd of the test's own, with short limits; each tool is wrapped
// by a script that misbehaves while a marker file exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "cups/spooler.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/agent_process.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/private_cups.h"

namespace qv::jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Bounds each wait for a message and for the misbehaving tools' run counts.
constexpr auto kLimit = 120s;

class ToolFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable private cupsd the test fails under CI and is skipped elsewhere.
    if (!cups_.Problem().empty()) {
      if (test::PrivateCups::UnderCI()) FAIL() << cups_.Problem();
      GTEST_SKIP() << cups_.Problem();
    }
    path_ = getenv("PATH");
    for (const char* tool : {"lp", "lpstat"}) {
      // Records each real tool before the wrapper folder goes on the PATH, so the wrappers can
      // call the real tool.
      real_[tool] = test::FindOnPath(tool);
      ASSERT_FALSE(real_[tool].empty()) << tool;
    }
    // Points the CUPS tools at the test's own cupsd.
    setenv("CUPS_SERVER", cups_.Server().c_str(), 1);
    // Puts the wrapper folder first, so the wrappers shadow the real lp and lpstat.
    setenv("PATH", (bin_.Path() + ":" + path_).c_str(), 1);
    ASSERT_THAT(svc_.Start(), test::IsOk());
    token_ = svc_.AddDevice("dev-1");
    // Registers the device token, so TearDown can check that it appears in no log line or message.
    secrets_.AddSecret(token_);

    // Each tool call is limited to 2s, while the runner's spool time-out below is 3s. The lp-hangs
    // case expects the 3s time-out message.
    auto spooler = cups::Spooler::Create({.tool_timeout = 2s, .logger = Logger(log_)});
    ASSERT_THAT(spooler, test::IsOk());
    auto client = std::make_shared<api::Client>(svc_.BaseURL(), token_, "v0.1.10");
    agent::AgentSettings as;
    as.initial_backoff = 50ms;
    as.max_backoff = 200ms;
    agent_ = agent::Agent::Create(client, *spooler, Logger(log_), as);
    RunnerSettings rs;
    rs.poll_period = 100ms;
    rs.spool_timeout = 3s;
    runner_ = std::make_shared<Runner>(client, *spooler, agent_, rs);
    // The agent hands dispatched jobs to the runner, and the runner reports back through the agent
    // as its host.
    agent_->SetJobRunner(runner_->AsJobRunner());
    std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
    // The agent runs until stop_ ends run_ctx_, and TearDown checks its result.
    run_thread_ = std::thread([this] { run_result_ = agent_->Run(run_ctx_); });
    ASSERT_TRUE(svc_.WaitConnected(60s));
  }

  void TearDown() override {
    if (run_thread_.joinable()) {
      // Stops the agent's run before StopJobs. When SetUp has bailed out, the thread was never
      // started and this is skipped.
      stop_();
      run_thread_.join();
      EXPECT_THAT(run_result_, test::IsOk());
      agent_->StopJobs();
    }
    if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
    unsetenv("CUPS_SERVER");
    // Scans every log line and every message the service received for the device token.
    for (const auto& line : log_->Lines()) secrets_.AddText("the log", line);
    for (const auto& m : svc_.Messages()) secrets_.AddText("a message", m.text);
    secrets_.ExpectNone();
  }

  // While the marker `name`.bad exists, `tool` runs `script` (sh; "$@" are
  // its arguments, $REAL the real tool) and notes each run in `name`.runs.
  void Misbehave(const std::string& tool, const std::string& name, const std::string& script) {
    // Writes a wrapper that, while the marker exists, notes a run and runs script. When script
    // neither execs nor exits, control falls through to the real tool with the same arguments.
    std::ofstream(bin_ / tool) << "#!/bin/sh\nREAL=" << real_.at(tool) << "\nif [ -e " << (bin_ / name)
                               << ".bad ]; then\n"
                               << "echo run >>" << (bin_ / name) << ".runs\n"
                               << script << "\nfi\nexec \"$REAL\" \"$@\"\n";
    // The wrapper must be executable to shadow the real tool on the PATH.
    chmod((bin_ / tool).c_str(), 0755);
    // Creating the marker turns the misbehaviour on, and Behave removes it.
    std::ofstream(bin_ / name + ".bad") << "";
  }
  void Behave(const std::string& name) { std::filesystem::remove(bin_ / name + ".bad"); }
  int Runs(const std::string& name) {
    std::ifstream in(bin_ / name + ".runs");
    int n = 0;
    // Counts one line per noted run. A missing runs file counts as 0.
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  void Dispatch(const std::string& id, const std::string& printer) {
    svc_.SetJobContent(id, "document " + id + "\n");
    ASSERT_TRUE(svc_.DispatchJob(R"({"job_id":")" + id + R"(","printer_id":"p1","printer_system_name":")" + printer +
                                 R"(","title":")" + id + R"(","copies":1,"options":null,)" +
                                 R"("content":{"format":"raw","inline":true}})"));
  }
  std::vector<gateway::JobStatusData> Reports(const std::string& id) {
    std::vector<gateway::JobStatusData> out;
    for (const auto& m : svc_.Messages()) {
      auto st = test::StatusIn(m);
      if (st && st->job_id == id) out.push_back(*st);
    }
    return out;
  }
  // The job's first final report.
  std::optional<gateway::JobStatusData> Final(const std::string& id) {
    std::optional<gateway::JobStatusData> found;
    svc_.WaitForMessage(
        [&](const devservice::RecordedMessage& m) {
          auto st = test::StatusIn(m);
          if (!st || st->job_id != id || (st->status != "succeeded" && st->status != "failed")) return false;
          found = st;
          return true;
        },
        kLimit);
    return found;
  }
  bool Sent(const std::string& id) {
    return svc_
        .WaitForMessage(
            [&](const devservice::RecordedMessage& m) {
              auto st = test::StatusIn(m);
              return st && st->job_id == id && st->status == "sent";
            },
            kLimit)
        .has_value();
  }

  test::OwnCups cups_;
  test::TempDir bin_;
  std::string path_;
  std::map<std::string, std::string> real_;  // the tools on the PATH before the test's
  devservice::DevService svc_;
  std::string token_;
  test::SecretScan secrets_;
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Runner> runner_;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread run_thread_;
  Error run_result_;
};

TEST_F(ToolFaultsTest, AHungStatusQueryIsGivenUpAndTheJobFollowedToItsEnd) {
  // The job goes to the paused printer, which holds it in the spooler, so the runner keeps polling
  // with lpstat.
  Dispatch("hang-held", "paused");
  ASSERT_TRUE(Sent("hang-held"));
  Misbehave("lpstat", "hang", "exec sleep 100000");
  // Queries hang, and are given up, more than once; then lpstat answers again.
  ASSERT_TRUE(test::Eventually([&] { return Runs("hang") >= 3; }, kLimit));
  Behave("hang");
  // Re-enabling the printer lets the held job print, so tracking can see it finish.
  ASSERT_EQ(cups_.Tool({"cupsenable", "paused"}).exit_status, 0);
  auto final = Final("hang-held");
  ASSERT_TRUE(final.has_value()) << "the job was never followed to its end";
  EXPECT_EQ(final->status, "succeeded");
}

TEST_F(ToolFaultsTest, ToolsThatHangOrPrintGarbageFailTheirJobAndTheNextJobPrints) {
  struct Case {
    std::string name;
    std::string tool, script;
    std::string message;  // the start of the failure's message
  };
  const Case cases[] = {
      {"lp-hangs", "lp", "exec sleep 100000",
       "The job did not reach the local spooler within 3s; a driver or network call appears to be stuck."},
      {"lp-garbage", "lp", "head -c 300 /dev/urandom; exit 0", "The local spooler rejected the job: "},
      {"lp-garbage-fails", "lp", "head -c 300 /dev/urandom; exit 3", "The local spooler rejected the job: "},
      {"lpstat-garbage-fails", "lpstat", "head -c 300 /dev/urandom; exit 1",
       "Lost track of the job in the local spooler: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = c.name + "-job", good = c.name + "-next";
    // For lpstat the job is held at the paused printer first and the queries go bad after that.
    // For lp the wrapper misbehaves before the dispatch, so the submission itself fails.
    if (c.tool == "lpstat") {
      // Its submission went well; the queries then fail.
      Dispatch(bad, "paused");
      ASSERT_TRUE(Sent(bad));
      Misbehave(c.tool, c.name, c.script);
    } else {
      Misbehave(c.tool, c.name, c.script);
      Dispatch(bad, "instant");
    }
    auto failed = Final(bad);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, "failed");
    ASSERT_TRUE(failed->error.has_value());
    EXPECT_EQ(failed->error->code, "spool_error");
    EXPECT_THAT(failed->error->message, StartsWith(c.message));
    EXPECT_GE(Runs(c.name), 1);

    // The marker goes before the next job, which must print on the instant printer.
    Behave(c.name);
    Dispatch(good, "instant");
    auto next = Final(good);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, "succeeded") << (next->error ? next->error->message : "");
  }
}

}  // namespace
}  // namespace qv::jobs
