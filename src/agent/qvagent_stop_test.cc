// `qvagent run` stopped and started again while it has jobs, against the
// development service and the private cupsd, with `lp` wrapped so the test
// sees each run of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "devservice/devservice.h"
#include "gateway/protocol.h"
#include "testing/agent_process.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/private_cups.h"
#include "testing/secrets.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Other tests print to the same cupsd; waits on it are generous.
constexpr auto kCupsLimit = 120s;

bool HasStagedFile(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("qvjob-")) return true;
  }
  return false;
}

class QvagentStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_CUPS();
    ASSERT_THAT(svc_.Start(), test::IsOk());
    token_ = svc_.AddDevice("dev-1");
    secrets_.AddSecret(token_);
    real_lp_ = test::FindOnPath("lp");
    ASSERT_FALSE(real_lp_.empty());
    std::ofstream(dir_ / "agent.json") << R"({"server_url":")" << svc_.BaseURL() << R"(","device_token":")" << token_
                                       << R"(","device_id":"dev-1"})";
  }

  // `lp` runs `script` first, then the real one.
  void WrapLp(const std::string& script) {
    std::ofstream(bin_ / "lp") << "#!/bin/sh\n" << script << "exec " << real_lp_ << " \"$@\"\n";
    chmod((bin_ / "lp").c_str(), 0755);
  }

  // No secret of the test reaches a log line, a message or the journal.
  void TearDown() override {
    for (const auto& p : runs_) secrets_.AddText("the agent's log", p->Err());
    for (const auto& m : svc_.Messages()) secrets_.AddText("a message", m.text);
    if (auto journal = ReadFile(dir_ / "jobs.json"); journal.ok()) secrets_.AddText("the job journal", *journal);
    secrets_.ExpectNone();
  }

  std::shared_ptr<test::Subprocess> Start() {
    runs_.push_back(std::make_shared<test::Subprocess>(
        std::vector<std::string>{QVAGENT_BIN, "run", "-config", dir_ / "agent.json"},
        std::map<std::string, std::optional<std::string>>{{"PATH", bin_.Path() + ":" + getenv("PATH")},
                                                          {"TMPDIR", staging_.Path()}}));
    return runs_.back();
  }

  // A dispatch whose title is the job id.
  bool Dispatch(const std::string& id, const std::string& printer, const std::string& content) {
    return svc_.DispatchJob(R"({"job_id":")" + id + R"(","printer_id":"p1","printer_system_name":")" + printer +
                            R"(","title":")" + id + R"(","copies":1,"options":{"media":"Secr3tOption"},"content":)" +
                            content + "}");
  }
  std::string Inline(const std::string& id) {
    svc_.SetJobContent(id, "document " + id + "\n");
    return R"({"format":"raw","inline":true})";
  }

  // Waits for a report of `status` for `id` on connection `connection` or later.
  bool WaitStatus(const std::string& id, const std::string& status, int connection = 1) {
    return svc_
        .WaitForMessage(
            [&](const devservice::RecordedMessage& m) {
              auto st = test::StatusIn(m);
              return m.connection >= connection && st && st->job_id == id && st->status == status;
            },
            kCupsLimit)
        .has_value();
  }
  int Reports(const std::string& id, const std::string& status) {
    int n = 0;
    for (const auto& m : svc_.Messages()) {
      auto st = test::StatusIn(m);
      n += st && st->job_id == id && st->status == status ? 1 : 0;
    }
    return n;
  }

  // The journal's entry for `id`, if any.
  std::optional<json::Object> JournalEntry(const std::string& id) {
    auto text = ReadFile(dir_ / "jobs.json");
    if (!text.ok()) return std::nullopt;
    auto v = json::Parse(*text);
    if (!v.ok() || !v->is_object() || !v->as_object().contains("jobs")) return std::nullopt;
    for (const auto& e : v->as_object().at("jobs").as_array()) {
      if (e.as_object().at("job_id").as_string() == id) return e.as_object();
    }
    return std::nullopt;
  }
  std::string JournalStatus(const std::string& id) {
    auto e = JournalEntry(id);
    return e ? std::string(e->at("report").as_object().at("status").as_string()) : "";
  }

  static void ExpectCleanStop(test::Subprocess& p) {
    p.Signal(SIGTERM);
    auto done = p.Wait(60s);
    EXPECT_EQ(done.exit_status, 0) << done.err;
    EXPECT_EQ(done.err.find("qvagent:"), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("jobs still running"), std::string::npos) << done.err;
  }

  devservice::DevService svc_;
  std::string token_, real_lp_;
  test::TempDir dir_, bin_, staging_;
  std::vector<std::shared_ptr<test::Subprocess>> runs_;
  test::SecretScan secrets_;
};

TEST_F(QvagentStopTest, SigtermKillsTheSubmissionRemovesTheStagedFileAndExitsZero) {
  // An lp that would print long after the agent had gone.
  WrapLp("echo $$ >" + (bin_ / "lp.pid") + "\nsleep 300\n");
  auto p = Start();
  ASSERT_TRUE(svc_.WaitConnected(20s)) << p->Err();
  ASSERT_TRUE(Dispatch("stuck", "instant", Inline("stuck")));
  pid_t lp = test::WaitForPidFile(bin_ / "lp.pid");
  ASSERT_GT(lp, 0) << p->Err();
  ASSERT_TRUE(test::ProcessRunning(lp));
  ASSERT_TRUE(HasStagedFile(staging_.Path()));

  ExpectCleanStop(*p);
  // Killed as the agent stopped; on a busy machine it may take a moment to die.
  EXPECT_TRUE(test::Eventually([&] { return !test::ProcessRunning(lp); }, 10s)) << "lp outlived the agent";
  EXPECT_FALSE(HasStagedFile(staging_.Path())) << "staged document left behind";
  EXPECT_EQ(Reports("stuck", "failed"), 0);
}

TEST_F(QvagentStopTest, ARestartNeitherLosesAFinalReportNorPrintsTwice) {
  WrapLp("echo \"$*\" >>" + (bin_ / "lp.log") + "\n");
  secrets_.AddBasicAuth("alice", "S3cretPw");
  secrets_.AddSecret("S1gnature");
  svc_.SetDocument("held.txt", "held document\n", std::make_pair(std::string("alice"), std::string("S3cretPw")));
  std::string url = "http://alice:S3cretPw@127.0.0.1:" + std::to_string(svc_.Port()) + "/docs/held.txt?sig=S1gnature";
  auto p = Start();
  ASSERT_TRUE(svc_.WaitConnected(20s)) << p->Err();

  // One job the spooler holds across the restart...
  ASSERT_TRUE(Dispatch("held", "paused", R"({"format":"raw","url":")" + url + R"("})"));
  ASSERT_TRUE(WaitStatus("held", "sent")) << p->Err();
  // ... and one that finishes while the gateway is away, its report unsent.
  ASSERT_TRUE(Dispatch("offline", "slow", Inline("offline")));
  ASSERT_TRUE(WaitStatus("offline", "sent")) << p->Err();
  svc_.RefuseHandshakes(503);
  svc_.Drop();
  ASSERT_TRUE(test::Eventually([&] { return JournalStatus("offline") == "succeeded"; }, kCupsLimit)) << p->Err();
  ExpectCleanStop(*p);
  EXPECT_EQ(Reports("offline", "succeeded"), 0);

  // The stop left the held job in the spooler; the journal names it, and
  // nothing secret.
  auto held = JournalEntry("held");
  ASSERT_TRUE(held.has_value());
  std::string handle(held->at("spool_handle").as_string());
  auto unfinished = test::RunProgram({"lpstat", "-W", "not-completed", "-o"}, {{"LC_ALL", "C"}});
  EXPECT_THAT(unfinished.out, ::testing::HasSubstr(handle + " "));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "jobs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string journal = *ReadFile(dir_ / "jobs.json");
  for (const std::string& secret : {std::string("S3cretPw"), std::string("S1gnature"), std::string("Secr3tOption"),
                                    std::string("held.txt"), token_}) {
    EXPECT_THAT(journal, ::testing::Not(::testing::HasSubstr(secret)));
  }

  svc_.RefuseHandshakes(0);
  int next = svc_.Connections() + 1;
  p = Start();
  ASSERT_TRUE(svc_.WaitConnected(20s, next)) << p->Err();
  EXPECT_TRUE(WaitStatus("offline", "succeeded", next)) << p->Err();
  ASSERT_TRUE(p->WaitForErr("msg=\"job resumed\" job_id=held printer=paused handle=" + handle, 20s)) << p->Err();
  // Done in the spooler: the restarted agent sees it go.
  test::RunProgram({"cancel", handle});
  EXPECT_TRUE(WaitStatus("held", "succeeded", next)) << p->Err();

  // Dispatched again, both are answered with their last report.
  ASSERT_TRUE(Dispatch("held", "paused", R"({"format":"raw","url":")" + url + R"("})"));
  ASSERT_TRUE(Dispatch("offline", "slow", Inline("offline")));
  EXPECT_TRUE(test::Eventually([&] { return Reports("held", "succeeded") >= 2; }, 20s));
  EXPECT_TRUE(test::Eventually([&] { return Reports("offline", "succeeded") >= 2; }, 20s));
  ExpectCleanStop(*p);

  std::string runs = *ReadFile(bin_ / "lp.log");
  for (const std::string& id : {"held", "offline"}) {
    size_t first = runs.find("-t " + id + " ");
    EXPECT_NE(first, std::string::npos) << runs;
    EXPECT_EQ(runs.find("-t " + id + " ", first + 1), std::string::npos) << id << " went to lp twice:\n" << runs;
  }
}

}  // namespace
}  // namespace qv
