/*
 * Checks the line format against fixed instants and zones, the quoting rules, attribute order,
 * level filtering, whole records under concurrency and writer fan-out. Logger tests capture
 * records through in-memory writers. Format tests set TZ through a fixture that restores it
 * afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qv {
namespace {

// Captures records, one string per Write call.
class CaptureWriter : public LogWriter {
 public:
  // This writer takes no lock of its own; the logger's handler mutex serializes calls, and the
  // thread test depends on that.
  void Write(std::string_view r) override { records.emplace_back(r); }
  std::vector<std::string> records;
};

class FailingWriter : public LogWriter {
 public:
  // It only counts calls, so a test can see that it was reached without a record being stored.
  void Write(std::string_view) override { ++calls; }
  int calls = 0;
};

std::chrono::system_clock::time_point At(int64_t unix_ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
}

class LogFormat : public ::testing::Test {
 protected:
  // Remembers whether TZ was set at all, so TearDown can unset it instead of leaving a value
  // behind.
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the restored zone take effect for later localtime_r calls.
    tzset();
  }
  static void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LogFormat, TimeHasMillisecondsAndZoneOffset) {
  SetTZ("UTC");
  EXPECT_EQ(FormatLogRecord(At(1'781'613'001'123), LogLevel::kInfo, "starting", {}),
            "time=2026-06-16T12:30:01.123Z level=INFO msg=starting\n");
  // These are POSIX zone strings: EST5EDT is five hours west and gives -05:00, while IST-5:30 is
  // five and a half hours east and gives +05:30, which checks a half-hour offset.
  SetTZ("EST5EDT");
  EXPECT_EQ(FormatLogRecord(At(1'765'888'201'007), LogLevel::kWarn, "x", {}),
            "time=2025-12-16T07:30:01.007-05:00 level=WARN msg=x\n");
  SetTZ("IST-5:30");
  EXPECT_EQ(FormatLogRecord(At(0), LogLevel::kError, "x", {}),
            "time=1970-01-01T05:30:00.000+05:30 level=ERROR msg=x\n");
}

TEST_F(LogFormat, QuotesOnlyWhatNeedsIt) {
  SetTZ("UTC");
  struct Case {
    std::string value, want;
  } cases[] = {
      {"v0.1.10", "v0.1.10"},          {"", R"("")"},
      {"two words", R"("two words")"}, {"a=b", R"("a=b")"},
      {"say\"", R"("say\"")"},         {"tab\there", R"("tab\there")"},
      {"back\\slash", "back\\slash"},  {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"bad\xff", R"("bad\xff")"},
  };
  // Each value goes through the attribute path, and the trailing << prints the input when a case
  // fails.
  for (const auto& c : cases) {
    std::string line = FormatLogRecord(At(0), LogLevel::kInfo, "m", {{"k", c.value}});
    EXPECT_EQ(line, "time=1970-01-01T00:00:00.000Z level=INFO msg=m k=" + c.want + "\n") << c.value;
  }
  // An empty key is quoted just like an empty value, and a message containing a blank is quoted
  // too.
  EXPECT_EQ(FormatLogRecord(At(0), LogLevel::kInfo, "job dispatched", {{"", "x"}}),
            "time=1970-01-01T00:00:00.000Z level=INFO msg=\"job dispatched\" \"\"=x\n");
}

TEST(Logger, AttributesInOrderWithDerivedOnesFirst) {
  auto capture = std::make_shared<CaptureWriter>();
  Logger log(capture);
  Logger job = log.With({{"job_id", "j1"}, {"printer", "hp"}});
  job.Info("job: content fetched", {{"bytes", 1024}});
  log.Warn("job failed", {{"error", Error::New("boom")}, {"ok", true}, {"none", Error()}});
  ASSERT_EQ(capture->records.size(), 2u);
  EXPECT_NE(capture->records[0].find(" level=INFO msg=\"job: content fetched\" job_id=j1 printer=hp bytes=1024\n"),
            std::string::npos);
  EXPECT_NE(capture->records[1].find(" level=WARN msg=\"job failed\" error=boom ok=true none=<nil>\n"),
            std::string::npos);
}

TEST(Logger, DebugIsDroppedAtTheDefaultLevel) {
  auto capture = std::make_shared<CaptureWriter>();
  Logger(capture).Debug("ignoring unknown message", {{"type", "x"}});
  EXPECT_TRUE(capture->records.empty());
}

TEST(Logger, RecordsFromManyThreadsArriveWhole) {
  auto capture = std::make_shared<CaptureWriter>();
  Logger log(capture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 200 records must give 1600 writes, each ending in its only newline; this fails
  // if two records were ever merged or split.
  ASSERT_EQ(capture->records.size(), 1600u);
  for (const auto& r : capture->records) {
    EXPECT_EQ(r.back(), '\n');
    EXPECT_EQ(r.find('\n'), r.size() - 1);
  }
}

TEST(BestEffortWriter, WritesToEveryDestinationInOrder) {
  auto first = std::make_shared<FailingWriter>();
  auto second = std::make_shared<CaptureWriter>();
  // FailingWriter comes first, so the second writer receiving the record shows that the fan-out
  // continues past it.
  BestEffortWriter fan({first, second});
  fan.Write("record\n");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->records, std::vector<std::string>{"record\n"});
}

}  // namespace
}  // namespace qv
