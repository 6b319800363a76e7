// `qvagent run` under faults, end to end: the development service drops the
// session, refuses, stalls and serves broken documents; the agent is stopped
// and killed at random moments; its cupsd goes away and comes back, loses a
// queue; its temporary folder is no folder or full. Each test has a cupsd of
// its own, whose job files tell how often each job reached it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "devservice/devservice.h"
#include "testing/agent_process.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/private_cups.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Jobs wait on a cupsd and an agent that both restart; waits are generous.
constexpr auto kLimit = 180s;

constexpr char kStoppedWhileSubmitting[] =
    "The agent stopped while handing the job to the local spooler; it may print nonetheless.";

class QvagentFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cups_.Problem().empty()) {
      if (test::PrivateCups::UnderCI()) FAIL() << cups_.Problem();
      GTEST_SKIP() << cups_.Problem();
    }
    ASSERT_THAT(svc_.Start(), test::IsOk());
    agent_ = std::make_unique<test::AgentProcess>(svc_, cups_.Server());
  }

  void TearDown() override {
    if (!agent_) return;
    if (agent_->Running()) {
      auto done = agent_->Stop(SIGTERM);
      EXPECT_EQ(done.exit_status, 0) << done.err;
    }
    agent_->ExpectNoSecrets();
  }

  // Starts a run and waits for its session.
  void StartAgent(std::map<std::string, std::optional<std::string>> env = {}) {
    int next = svc_.Connections() + 1;
    agent_->Start(std::move(env));
    ASSERT_TRUE(svc_.WaitConnected(60s, next)) << agent_->Log();
  }

  // Dispatches the job and remembers it, to dispatch it again as the service
  // does for each job it has no final report for.
  void Dispatch(const std::string& id, const std::string& printer, const std::string& content) {
    jobs_[id] = {printer, content};
    svc_.WaitConnected(60s, 1);
    EXPECT_TRUE(agent_->Dispatch(id, printer, content)) << id;
  }
  void DispatchOpenAgain() {
    for (const auto& [id, job] : jobs_) {
      if (agent_->Finals(id).empty()) agent_->Dispatch(id, job.first, job.second);
    }
  }
  // Waits for every dispatched job's final report, dispatching the open ones
  // again now and then as the service would; the ids left without one.
  std::vector<std::string> SettleAll() {
    std::vector<std::string> ids;
    for (const auto& [id, job] : jobs_) ids.push_back(id);
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::vector<std::string> open;
    do {
      open = agent_->WaitFinals(ids, 5s);
      if (svc_.Connected()) DispatchOpenAgain();
    } while (!open.empty() && std::chrono::steady_clock::now() < deadline);
    return open;
  }

  std::string DocURL(const std::string& name, const std::string& sig) {
    agent_->Secrets().AddSecret(sig);
    return "http://127.0.0.1:" + std::to_string(svc_.Port()) + "/docs/" + name + "?sig=" + sig;
  }
  static std::string URLContent(const std::string& url) { return R"({"format":"raw","url":")" + url + R"("})"; }

  static std::set<std::string> StagedFiles(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("qvjob-")) out.insert(e.path().filename().string());
    }
    return out;
  }
  static bool NoStagedFiles(const std::string& dir) { return StagedFiles(dir).empty(); }

  test::OwnCups cups_;
  devservice::DevService svc_;
  std::unique_ptr<test::AgentProcess> agent_;
  std::map<std::string, std::pair<std::string, std::string>> jobs_;  // id: printer, content
};

TEST_F(QvagentFaultsTest, DropsStopsAndKillsAtRandomMomentsLoseNoReportAndPrintNothingTwice) {
  const unsigned draw = std::random_device{}();
  SCOPED_TRACE("random moments drawn from " + std::to_string(draw));
  std::mt19937 rng(draw);
  test::TempDir staging;
  const std::map<std::string, std::optional<std::string>> env{{"TMPDIR", staging.Path()}};
  StartAgent(env);

  // Each fault once or more, in a random order; a drop costs the agent's
  // back-off (1 s, doubling), a restart does not.
  std::vector<int> faults{SIGKILL, SIGKILL, SIGKILL, SIGTERM, SIGTERM, SIGTERM, 0, 0};
  std::shuffle(faults.begin(), faults.end(), rng);
  constexpr int kJobs = 30;
  size_t next_fault = 0;
  std::set<std::string> orphans;
  for (int i = 0; i < kJobs; ++i) {
    char id[16];
    snprintf(id, sizeof id, "rk-%03d", i);
    const char* printer = i % 3 == 0 ? "slow" : "instant";
    Dispatch(id, printer, agent_->Inline(id));
    if (next_fault >= faults.size() || rng() % 3 != 0) continue;
    // Somewhere in the job's fetch, staging, lp, journal or report.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    int fault = faults[next_fault++];
    if (fault == 0) {
      int next = svc_.Connections() + 1;
      svc_.Drop();
      ASSERT_TRUE(svc_.WaitConnected(90s, next)) << agent_->Log();
    } else {
      auto done = agent_->Stop(fault);
      if (fault == SIGTERM) EXPECT_EQ(done.exit_status, 0) << done.err;
      // A killed agent cannot remove what it was staging.
      if (fault == SIGKILL) orphans.merge(StagedFiles(staging.Path()));
      StartAgent(env);
    }
    DispatchOpenAgain();
  }
  EXPECT_THAT(SettleAll(), ::testing::IsEmpty()) << agent_->Log();
  auto done = agent_->Stop(SIGTERM);
  EXPECT_EQ(done.exit_status, 0) << done.err;

  for (const auto& [id, job] : jobs_) {
    SCOPED_TRACE(id);
    auto finals = agent_->Finals(id);
    ASSERT_FALSE(finals.empty());
    // Every report that came again says the same.
    for (const auto& f : finals) EXPECT_EQ(f.status, finals[0].status);
    if (finals[0].status == "succeeded") {
      EXPECT_EQ(test::CupsSubmissions(cups_.Dir(), id), 1);
    } else {
      // Only a stop during lp's handover may end a job here, and never
      // with a second submission.
      ASSERT_TRUE(finals[0].error.has_value());
      EXPECT_EQ(finals[0].error->message, kStoppedWhileSubmitting);
      EXPECT_LE(test::CupsSubmissions(cups_.Dir(), id), 1);
    }
  }
  for (const auto& f : StagedFiles(staging.Path())) EXPECT_TRUE(orphans.contains(f)) << f << " left behind";
  auto journal = ReadFile(agent_->ConfigDir() + "/jobs.json");
  ASSERT_THAT(journal, test::IsOk());
  EXPECT_THAT(json::Parse(*journal), test::IsOk());
}

// The moment no stop can avoid: cupsd has the job, and lp has not yet
// told the agent so (here lp lingers after the handover).
TEST_F(QvagentFaultsTest, AStopOrAKillWhileLpHandsTheJobOverPrintsItAtMostOnce) {
  for (int sig : {SIGTERM, SIGKILL}) {
    const std::string id = std::string("ho-") + (sig == SIGTERM ? "term" : "kill");
    SCOPED_TRACE(id);
    const std::string handed = agent_->ToolDir() + "/" + id + ".handed";
    const std::string lp = test::FindOnPath("lp");
    agent_->ShimTool("lp", "if [ -e " + agent_->ToolDir() + "/linger ]; then\n" +  //
                               "  out=$(" + lp + " \"$@\") || exit $?\n" +         //
                               "  echo \"$out\"\n" +                               //
                               "  echo $$ >" + handed + "\n" +                     //
                               "  exec sleep 60\n" +                               //
                               "fi\n" +                                            //
                               "exec " + lp + " \"$@\"\n");
    std::ofstream(agent_->ToolDir() + "/linger") << "";
    StartAgent();
    Dispatch(id, "instant", agent_->Inline(id));
    pid_t lingering = test::WaitForPidFile(handed, kLimit);
    ASSERT_GT(lingering, 0) << agent_->Log();
    ASSERT_EQ(test::CupsSubmissions(cups_.Dir(), id), 1);
    auto done = agent_->Stop(sig);
    if (sig == SIGTERM) EXPECT_EQ(done.exit_status, 0) << done.err;
    // A lingering lp that outlived a kill goes now.
    kill(lingering, SIGKILL);
    std::filesystem::remove(agent_->ToolDir() + "/linger");

    StartAgent();
    DispatchOpenAgain();
    EXPECT_THAT(SettleAll(), ::testing::IsEmpty()) << agent_->Log();
    EXPECT_EQ(test::CupsSubmissions(cups_.Dir(), id), 1) << "printed twice";
    auto finals = agent_->Finals(id);
    ASSERT_FALSE(finals.empty());
    ASSERT_TRUE(finals[0].error.has_value());
    EXPECT_EQ(finals[0].error->code, "spool_error");
    EXPECT_EQ(finals[0].error->message, kStoppedWhileSubmitting);
    auto done_again = agent_->Stop(SIGTERM);
    EXPECT_EQ(done_again.exit_status, 0) << done_again.err;
  }
}

TEST_F(QvagentFaultsTest, ServiceAndDocumentHostFaultsFailOnlyTheirOwnJob) {
  constexpr size_t kLimit50MB = 50 << 20;
  struct Case {
    std::string id;
    std::function<std::string()> content;  // sets the fault up; the dispatch's content
    std::string status;
    std::string message;  // the start of the failure's message
  };
  const std::string fetch_failed = "Could not fetch the job's document: ";
  auto doc = [&](const std::string& id, devservice::Script s) {
    svc_.ScriptRoute("/docs/" + id, std::move(s));
    return URLContent(DocURL(id, "Sig-" + id + "-77"));
  };
  // A document behind Basic authentication, its credentials in the URL.
  auto basic = [&](const std::string& id, const std::string& password) {
    svc_.SetDocument(id, "document " + id + "\n", std::make_pair(std::string("alice"), std::string("Pa55-right")));
    agent_->Secrets().AddBasicAuth("alice", password);
    return URLContent("http://alice:" + password + "@127.0.0.1:" + std::to_string(svc_.Port()) + "/docs/" + id +
                      "?sig=" + "Sig-" + id + "-77");
  };
  const Case cases[] = {
      {"f-plain", [&] { return agent_->Inline("f-plain"); }, "succeeded", ""},
      {"f-basic", [&] { return basic("f-basic", "Pa55-right"); }, "succeeded", ""},
      {"f-basic-refused", [&] { return basic("f-basic-refused", "Pa55-wrong"); }, "failed", fetch_failed},
      {"f-slow-host",
       [&] { return doc("f-slow-host", devservice::Script{.body = "late document\n", .body_delay = 3s}); }, "succeeded",
       ""},
      {"f-slow-service",
       [&] {
         svc_.ScriptRoute("/v1/agent/jobs/f-slow-service/content",
                          devservice::Script{.body = "late inline document\n", .delay = 3s});
         return R"({"format":"raw","inline":true})";
       },
       "succeeded", ""},
      {"f-service-500",
       [&] {
         svc_.ScriptRoute("/v1/agent/jobs/f-service-500/content", devservice::Script{.status = 500, .body = "{}"});
         return R"({"format":"raw","inline":true})";
       },
       "failed", fetch_failed},
      {"f-host-500", [&] { return doc("f-host-500", devservice::Script{.status = 500, .body = "oops"}); }, "failed",
       fetch_failed},
      {"f-longer-than-sent",
       [&] { return doc("f-longer-than-sent", devservice::Script{.body = "short\n", .claimed_length = 100000}); },
       "failed", fetch_failed},
      {"f-oversize", [&] { return doc("f-oversize", devservice::Script{.body_size = kLimit50MB + 1}); }, "failed",
       fetch_failed + "content from "},
      {"f-oversize-chunked",
       [&] { return doc("f-oversize-chunked", devservice::Script{.chunked = true, .body_size = kLimit50MB + 1}); },
       "failed", fetch_failed + "content from "},
      {"f-reset", [&] { return doc("f-reset", devservice::Script{.body_size = 1 << 20, .reset_after = 64 << 10}); },
       "failed", fetch_failed},
      {"f-unresolvable",
       [&] { return URLContent("http://qv-fault-test.invalid/docs/d?sig=" + std::string("Sig-unresolved-77")); },
       "failed", fetch_failed},
  };
  for (const char* sig : {"Sig-unresolved-77", "Sig-f-basic-77", "Sig-f-basic-refused-77"}) {
    agent_->Secrets().AddSecret(sig);
  }

  // The first printer list is refused, and a document never comes: neither
  // holds anything else up.
  svc_.ScriptRoute("/v1/agent/printers", devservice::Script{.status = 500, .body = "{}", .times = 1});
  svc_.ScriptRoute("/docs/f-stalled", devservice::Script{.stall = true});
  StartAgent();
  Dispatch("f-stalled", "instant", URLContent(DocURL("f-stalled", "Sig-stalled-77")));
  for (const auto& c : cases) Dispatch(c.id, "instant", c.content());

  // The session goes and handshakes fail for a while: what finished
  // meanwhile is reported once they succeed again.
  svc_.RefuseHandshakes(500);
  svc_.Drop();
  ASSERT_TRUE(agent_->Process().WaitForErr("msg=\"connection lost\"", 60s)) << agent_->Log();
  int next = svc_.Connections() + 1;
  svc_.RefuseHandshakes(0);
  ASSERT_TRUE(svc_.WaitConnected(60s, next)) << agent_->Log();
  // Dispatches the drop cut off come again.
  DispatchOpenAgain();
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  ASSERT_THAT(agent_->WaitFinals(ids, kLimit), ::testing::IsEmpty()) << agent_->Log();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto finals = agent_->Finals(c.id);
    EXPECT_EQ(finals[0].status, c.status);
    EXPECT_EQ(test::CupsSubmissions(cups_.Dir(), c.id), c.status == "succeeded" ? 1 : 0);
    if (c.status == "failed") {
      ASSERT_TRUE(finals[0].error.has_value());
      EXPECT_EQ(finals[0].error->code, "content_unavailable");
      EXPECT_THAT(finals[0].error->message, StartsWith(c.message));
    }
  }
  EXPECT_THAT(agent_->Finals("f-oversize")[0].error->message, HasSubstr("exceeds the 50 MB limit"));
  EXPECT_TRUE(agent_->Reports("f-stalled").empty());
  // The stalled fetch does not hold up the stop.
  auto done = agent_->Stop(SIGTERM);
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_TRUE(agent_->Reports("f-stalled").empty());
}

TEST_F(QvagentFaultsTest, TrackedJobsOutliveACupsdRestartAndADeletedQueue) {
  StartAgent();
  // Held by a disabled queue, or printing slowly, while cupsd goes away.
  std::vector<std::string> held, slow;
  for (int i = 0; i < 4; ++i) {
    held.push_back("cr-held-" + std::to_string(i));
    slow.push_back("cr-slow-" + std::to_string(i));
    Dispatch(held.back(), "paused", agent_->Inline(held.back()));
    Dispatch(slow.back(), "slow", agent_->Inline(slow.back()));
  }
  for (const auto& id : held) {
    ASSERT_TRUE(test::Eventually([&] { return !agent_->Reports(id).empty(); }, kLimit)) << id << agent_->Log();
  }
  ASSERT_TRUE(cups_.Restart(4));
  ASSERT_EQ(cups_.Tool({"cupsenable", "paused"}).exit_status, 0);
  std::vector<std::string> all = held;
  all.insert(all.end(), slow.begin(), slow.end());
  EXPECT_THAT(agent_->WaitFinals(all, kLimit), ::testing::IsEmpty()) << agent_->Log();
  for (const auto& id : all) {
    SCOPED_TRACE(id);
    auto finals = agent_->Finals(id);
    ASSERT_FALSE(finals.empty());
    EXPECT_EQ(finals[0].status, "succeeded");
    EXPECT_EQ(test::CupsSubmissions(cups_.Dir(), id), 1);
  }

  // A queue that holds a tracked job is deleted: the job ends, and the agent
  // goes on printing elsewhere.
  ASSERT_EQ(cups_.Tool({"lpadmin", "-p", "doomed", "-E", "-v", "file:///dev/null"}).exit_status, 0);
  ASSERT_EQ(cups_.Tool({"cupsdisable", "doomed"}).exit_status, 0);
  Dispatch("cr-doomed", "doomed", agent_->Inline("cr-doomed"));
  ASSERT_TRUE(test::Eventually([&] { return !agent_->Reports("cr-doomed").empty(); }, kLimit)) << agent_->Log();
  ASSERT_EQ(cups_.Tool({"lpadmin", "-x", "doomed"}).exit_status, 0);
  EXPECT_THAT(agent_->WaitFinals({"cr-doomed"}, kLimit), ::testing::IsEmpty()) << agent_->Log();
  Dispatch("cr-after", "instant", agent_->Inline("cr-after"));
  ASSERT_THAT(agent_->WaitFinals({"cr-after"}, kLimit), ::testing::IsEmpty()) << agent_->Log();
  EXPECT_EQ(agent_->Finals("cr-after")[0].status, "succeeded");
}

// The temporary folder the agent stages documents in: a file stands where
// the folder should be, or the folder is full.
TEST_F(QvagentFaultsTest, AnUnusableTemporaryFolderFailsTheJobWithSpoolErrorAndTheAgentGoesOn) {
  struct Case {
    std::string name;
    // Makes the folder unusable and returns it; an empty path skips the case.
    std::function<std::string(const test::TempDir&)> spoil;
    // Makes it usable again for small documents.
    std::function<void(const std::string&)> mend;
  };
  const Case cases[] = {
      {"not-a-folder",
       [](const test::TempDir& d) {
         std::ofstream(d / "tmp") << "a file";
         return d / "tmp";
       },
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
      {"full",
       [](const test::TempDir& d) {
         std::filesystem::create_directory(d / "tmp");
         return mount("tmpfs", (d / "tmp").c_str(), "tmpfs", 0, "size=64k") == 0 ? d / "tmp" : "";
       },
       // Room for a small document stays.
       [](const std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    std::string tmp = c.spoil(d);
    if (tmp.empty()) {
      if (test::PrivateCups::UnderCI()) ADD_FAILURE() << "cannot mount a small tmpfs";
      continue;
    }
    StartAgent({{"TMPDIR", tmp}});
    const std::string big = "tf-" + c.name + "-big", small = "tf-" + c.name + "-small";
    Dispatch(big, "instant", agent_->Inline(big, std::string(256 << 10, 'b')));
    ASSERT_THAT(agent_->WaitFinals({big}, kLimit), ::testing::IsEmpty()) << agent_->Log();
    auto failed = agent_->Finals(big)[0];
    EXPECT_EQ(failed.status, "failed");
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->code, "spool_error");
    EXPECT_THAT(failed.error->message, StartsWith("Could not stage the document locally: "));
    EXPECT_EQ(test::CupsSubmissions(cups_.Dir(), big), 0);

    c.mend(tmp);
    Dispatch(small, "instant", agent_->Inline(small));
    ASSERT_THAT(agent_->WaitFinals({small}, kLimit), ::testing::IsEmpty()) << agent_->Log();
    EXPECT_EQ(agent_->Finals(small)[0].status, "succeeded");
    EXPECT_TRUE(NoStagedFiles(tmp));
    auto done = agent_->Stop(SIGTERM);
    EXPECT_EQ(done.exit_status, 0) << done.err;
    if (c.name == "full") umount(tmp.c_str());
  }
}

}  // namespace
}  // namespace qv
