// The job journal on disk, and the registry it carries across a restart.
#include "agent/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/agent.h"
#include "base/file.h"
#include "testing/agent_support.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ManualSession;
using test::RecordingRunner;

const auto kNow = std::chrono::system_clock::now();

JournalEntry Entry(const std::string& id, const std::string& status, std::optional<std::string> handle,
                   std::chrono::system_clock::time_point updated = kNow) {
  JournalEntry e;
  e.job_id = id;
  e.printer = "Büro";
  e.spool_handle = std::move(handle);
  e.last_report = {id, status, std::nullopt, std::nullopt};
  if (status == "failed") e.last_report.error = gateway::JobStatusError{"spool_error", "lp: no such printer"};
  if (status == "succeeded") e.last_report.completion_confidence = "spooler";
  e.updated = updated;
  return e;
}

// One line per entry with every field, times to the millisecond.
std::vector<std::string> Describe(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.updated.time_since_epoch()).count();
    out.push_back(e.job_id + " " + e.printer + " " + e.spool_handle.value_or("-") + " " +
                  json::Encode(gateway::ToJSON(e.last_report)) + (e.flushed ? " flushed " : " ") + std::to_string(ms));
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "jobs.json"; }
  std::unique_ptr<Journal> Open(JournalLimits limits = {}) { return Journal::Open(Path(), Logger(log_), limits); }

  test::TempDir dir_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
};

TEST_F(JournalTest, WhatIsWrittenReadsBackLeastRecentlyChangedFirstFromAPrivateFile) {
  auto j = Open();
  EXPECT_TRUE(j->Entries().empty());
  j->Record(Entry("a", "sent", "instant-1"));
  j->Record(Entry("b", "failed", std::nullopt));
  j->Record(Entry("c", "succeeded", "instant-3"));
  j->Record(Entry("gone", "sent", "instant-4"));
  j->Record(Entry("a", "printing", "instant-1"));
  j->MarkFlushed("c");
  j->Forget("gone");
  j->Write();

  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<JournalEntry> want = {Entry("b", "failed", std::nullopt), Entry("c", "succeeded", "instant-3"),
                                    Entry("a", "printing", "instant-1")};
  want[1].flushed = true;
  EXPECT_EQ(Describe(Open()->Entries()), Describe(want));
  EXPECT_EQ(log_->Lines().size(), 0u);
}

TEST_F(JournalTest, AnUnreadableJournalIsSetAsideAndTheNextWriteStartsAfresh) {
  struct Case {
    const char* name;
    std::string text;  // empty: a folder stands where the file should
  } cases[] = {
      {"cut short", R"({"version":1,"jobs":[{"job_id":"a")"},
      {"not JSON", std::string("\x01\x02 garbage", 10)},
      {"unknown version", R"({"version":2,"jobs":[]})"},
      {"entry without a report", R"({"version":1,"jobs":[{"job_id":"a","printer":"p"}]})"},
      {"entry not an object", R"({"version":1,"jobs":[7]})"},
      // Times the clock cannot hold, or whose distance to the present it cannot.
      {"updated in the year 571,000",
       R"({"version":1,"jobs":[{"job_id":"a","report":{"status":"printing"},"updated":17971797446089000}]})"},
      {"updated before 1970",
       R"({"version":1,"jobs":[{"job_id":"a","report":{"status":"printing"},"updated":-9223372036854775807}]})"},
      {"a folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<LogCapture>();
    std::filesystem::remove_all(Path());
    std::filesystem::remove_all(Path() + ".bad");
    if (c.text.empty()) {
      std::filesystem::create_directory(Path());
    } else {
      std::ofstream(Path(), std::ios::binary) << c.text;
    }
    auto j = Open();
    EXPECT_TRUE(j->Entries().empty());
    EXPECT_EQ(log_->Count({"level=WARN", "msg=\"job journal unreadable; set aside\"", "jobs.json.bad"}), 1);
    if (!c.text.empty()) EXPECT_THAT(ReadFile(Path() + ".bad"), test::IsOkAndHolds(c.text));

    j->Record(Entry("a", "sent", "instant-1"));
    j->Write();
    EXPECT_EQ(Describe(Open()->Entries()), Describe({Entry("a", "sent", "instant-1")}));
  }
}

TEST_F(JournalTest, StaysWithinItsLimits) {
  JournalLimits limits;
  limits.max_entries = 3;
  limits.max_age = 1h;
  limits.max_message = 10;
  auto j = Open(limits);
  auto old = kNow - 2h;
  j->Record(Entry("old-done", "succeeded", "instant-1", old));
  j->Record(Entry("old-spooled", "printing", "slow-2", old));  // still to be followed: kept
  j->Record(Entry("f1", "succeeded", "instant-3"));
  j->Record(Entry("f2", "succeeded", "instant-4"));
  JournalEntry long_message = Entry("f3", "failed", std::nullopt);
  long_message.last_report.error->message = "ééééééé";  // 14 bytes
  j->Record(long_message);
  j->Write();

  long_message.last_report.error->message = "ééé\u2026";
  EXPECT_EQ(Describe(Open(limits)->Entries()), Describe({Entry("old-spooled", "printing", "slow-2", old),
                                                         Entry("f2", "succeeded", "instant-4"), long_message}));
}

TEST_F(JournalTest, AFailingWriteIsLoggedOnceAndBreaksNothing) {
  auto j = Journal::Open(dir_ / "missing/jobs.json", Logger(log_));
  j->Record(Entry("a", "sent", "instant-1"));
  j->Write();
  j->Record(Entry("b", "sent", "instant-2"));
  j->Write();
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"job journal not written\"", "missing/jobs.json"}), 1);
  EXPECT_EQ(Describe(j->Entries()), Describe({Entry("a", "sent", "instant-1"), Entry("b", "sent", "instant-2")}));

  ASSERT_THAT(MkdirAll(dir_ / "missing", 0700), test::IsOk());
  j->MarkFlushed("a");
  j->Write();
  EXPECT_EQ(Describe(Journal::Open(dir_ / "missing/jobs.json", Logger(log_))->Entries()), Describe(j->Entries()));
}

const JobReport kSent{.status = gateway::JobStatus::kSent};
const JobReport kPrinting{.status = gateway::JobStatus::kPrinting};
const JobReport kSucceeded{.status = gateway::JobStatus::kSucceeded, .completion_confidence = "spooler"};
const JobReport kFailed{.status = gateway::JobStatus::kFailed,
                        .error = gateway::JobStatusError{"content_unavailable", "Could not fetch the job's document"}};
// A job whose handover to the spooler a stop cut short.
const JobReport kStoppedWhileSubmitting{
    .status = gateway::JobStatus::kFailed,
    .error = gateway::JobStatusError{
        "spool_error", "The agent stopped while handing the job to the local spooler; it may print nonetheless."}};

JobReport SentAs(std::string handle) {
  return {.status = gateway::JobStatus::kSent, .spool_handle = std::move(handle)};
}

std::string StatusWire(const std::string& id, const JobReport& r) {
  gateway::JobStatusData d{id, std::string(gateway::JobStatusText(r.status)), r.error, r.completion_confidence};
  return gateway::EncodeWire(gateway::NewMessage("job.status", d).value());
}

// One life of an agent on a journal: its runner records the jobs it starts.
struct Life {
  explicit Life(const std::string& journal) {
    AgentSettings settings;
    settings.journal_path = journal;
    settings.stop_limit = 0s;  // the recording runner keeps its handles
    agent = Agent::Create(nullptr, nullptr, Logger(log), settings);
    agent->SetJobRunner(runner.AsJobRunner());
    agent->SetStatusListener([this](const Status& s) {
      MutexLock lock(mu);
      last = s;
    });
  }
  void Dispatch(const std::string& id) {
    AgentTestPeer::HandleMessage(
        *agent, "job.dispatch",
        R"({"job_id":")" + id + R"(","printer_id":"p1","printer_system_name":"Büro","copies":1,)" +
            R"("options":{"media":"Secr3tOption"},)" +
            R"("content":{"format":"pdf","url":"http://alice:S3cretPw@docs.example/d.pdf?sig=S1gnature",)" +
            R"("fetch_auth":{"type":"basic","username":"alice","password":"S3cretPw"}}})");
  }
  JobHandle& Job(const std::string& id) {
    for (const auto& j : runner.WaitStarted(0)) {
      if (j.dispatch.job_id == id) return *j.job;
    }
    ADD_FAILURE() << "job " << id << " never started";
    static JobHandle none;
    return none;
  }
  Status Last() {
    MutexLock lock(mu);
    return last;
  }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  RecordingRunner runner;
  std::shared_ptr<Agent> agent;
  Mutex mu;
  Status last GUARDED_BY(mu);
};

TEST_F(JournalTest, ARestartedAgentFollowsAnswersAndResendsWhatItsJournalHolds) {
  {
    Life first(Path());
    auto s = std::make_shared<ManualSession>();
    AgentTestPeer::SetSession(*first.agent, s);
    for (const char* id : {"queued", "printing", "done", "failed", "fetching", "withdrawn", "submitting"}) {
      first.Dispatch(id);
    }
    ASSERT_EQ(first.runner.WaitStarted(7).size(), 7u);
    first.agent->Report(first.Job("queued"), SentAs("paused-1"));
    first.agent->Report(first.Job("printing"), SentAs("slow-2"));
    first.agent->Report(first.Job("printing"), kPrinting);
    first.agent->Report(first.Job("done"), SentAs("instant-3"));
    first.agent->Report(first.Job("done"), kSucceeded);
    first.agent->Report(first.Job("withdrawn"), SentAs("slow-4"));
    AgentTestPeer::HandleMessage(*first.agent, "job.cancel", R"({"job_id":"withdrawn"})");
    s->Flush();
    AgentTestPeer::SetSession(*first.agent, nullptr);
    // The spooler may take it, or not: the stop comes before it answers.
    first.agent->Submitting(first.Job("submitting"));
    first.agent->Report(first.Job("failed"), kFailed);  // never written to a session
    first.agent->StopJobs();
    for (const auto& started : first.runner.WaitStarted(0)) EXPECT_TRUE(started.ctx.Done());
  }
  auto text = ReadFile(Path());
  ASSERT_THAT(text, test::IsOk());
  for (const char* secret : {"S3cretPw", "S1gnature", "Secr3tOption", "docs.example", "alice"}) {
    EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr(secret)));
  }

  Life second(Path());
  AgentTestPeer::RestoreJobs(*second.agent);
  // The jobs the spooler holds are followed again, and only those.
  auto resumed = second.runner.WaitStarted(2);
  ASSERT_EQ(resumed.size(), 2u);
  std::map<std::string, std::string> followed;
  for (const auto& j : resumed) {
    ASSERT_TRUE(j.spooled.has_value());
    followed[j.dispatch.job_id] = j.dispatch.printer_system_name + " " + j.spooled->handle + " " +
                                  (j.spooled->printing_reported ? "printing" : "queued");
  }
  EXPECT_EQ(followed, (std::map<std::string, std::string>{{"printing", "Büro slow-2 printing"},
                                                          {"queued", "Büro paused-1 queued"}}));
  EXPECT_EQ(second.Last().active_jobs, 2);
  EXPECT_THAT(
      second.log->Lines(),
      ::testing::Contains(::testing::HasSubstr("msg=\"job resumed\" job_id=queued printer=Büro handle=paused-1")));

  // The first session gets the final reports that never went out; the job
  // cut short in its handover fails rather than risk printing twice.
  auto s = std::make_shared<ManualSession>();
  AgentTestPeer::SetSession(*second.agent, s);
  AgentTestPeer::ResendUnflushed(*second.agent, *s);
  EXPECT_EQ(s->Flush(), (std::vector<std::string>{StatusWire("submitting", kStoppedWhileSubmitting),
                                                  StatusWire("failed", kFailed)}));
  EXPECT_EQ(second.log->Count({"msg=\"job failed\" job_id=submitting code=spool_error"}), 1);

  // A repeated dispatch is answered from the journal, and runs nothing.
  for (const char* id : {"done", "queued", "failed", "submitting"}) second.Dispatch(id);
  EXPECT_EQ(s->Flush(), (std::vector<std::string>{StatusWire("done", kSucceeded), StatusWire("queued", kSent),
                                                  StatusWire("failed", kFailed),
                                                  StatusWire("submitting", kStoppedWhileSubmitting)}));
  // A job that never reached the spooler runs when the service sends it again.
  second.Dispatch("fetching");
  auto started = second.runner.WaitStarted(3);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].dispatch.job_id, "fetching");
  EXPECT_FALSE(started[2].spooled.has_value());
}

}  // namespace
}  // namespace qv::agent
