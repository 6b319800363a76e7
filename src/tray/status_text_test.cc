/*
 * Table-driven tests for StatusLines and AgoText. Each case is a struct row, and each row's name
 * field becomes the test name. StatusLines is always called with the fixed kNow, so ages come out
 * the same on every run.
 */
#include "tray/status_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qv::tray {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A fixed "now", far from the epoch that stands for "no job yet".
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::time_point{} + hours(24 * 20000);

// One row: the snapshot and the StatusLines arguments, followed by the two lines it must produce.
struct LinesCase {
  std::string name;
  agent::Status status;
  std::string device_name;
  bool has_agent;
  std::string line1;
  std::string line2;
};

// Parameterized fixture with no state of its own. Every row runs through the single Texts test.
class StatusLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(StatusLinesTest, Texts) {
  const LinesCase& c = GetParam();
  // A fixed now instead of the clock, so a last job at kNow minus 3 hours always counts as 3 hours
  // old.
  StatusTexts texts = StatusLines(c.status, c.device_name, c.has_agent, kNow);
  EXPECT_EQ(texts.line1, c.line1);
  EXPECT_EQ(texts.line2, c.line2);
}

// The expected text is split into two literals before "Enroll" because a hex escape takes every
// following hex digit. "E" is a hex digit, so joining the literals would swallow it into the
// escape. The rows check the edges. 59.9 seconds still reads "just now". A last job in the future
// has a negative age, which also reads "just now". With active_jobs at -1 the last-job branch
// applies, and 50 hours reads "2d ago". An empty device name still gives "Connected as ".
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLinesTest,
    testing::Values(LinesCase{"NotEnrolled",
                              {},
                              "mac",
                              false,
                              "Not enrolled",
                              "Use \xE2\x80\x9C"
                              "Enroll this device\xE2\x80\xA6\xE2\x80\x9D below"},
                    LinesCase{"NotEnrolledIgnoresTheSnapshot",
                              {.connected = true, .printers = 3, .active_jobs = 2, .last_job = kNow},
                              "mac",
                              false,
                              "Not enrolled",
                              "Use \xE2\x80\x9C"
                              "Enroll this device\xE2\x80\xA6\xE2\x80\x9D below"},
                    LinesCase{"ConnectedNoJobYet",
                              {.connected = true, .printers = 1},
                              "office-mac",
                              true,
                              "Connected as office-mac",
                              "1 printer \xC2\xB7 no jobs yet"},
                    LinesCase{"ConnectedEmptyHostName",
                              {.connected = true, .printers = 2},
                              "",
                              true,
                              "Connected as ",
                              "2 printers \xC2\xB7 no jobs yet"},
                    LinesCase{"Disconnected",
                              {.connected = false},
                              "mac",
                              true,
                              "Disconnected \xE2\x80\x94 reconnecting",
                              "0 printers \xC2\xB7 no jobs yet"},
                    LinesCase{"TwoActiveJobs",
                              {.connected = true, .printers = 0, .active_jobs = 2},
                              "m",
                              true,
                              "Connected as m",
                              "0 printers \xC2\xB7 printing 2 jobs"},
                    LinesCase{"OneActiveJobHidesTheAge",
                              {.connected = true, .printers = 4, .active_jobs = 1, .last_job = kNow - hours(3)},
                              "m",
                              true,
                              "Connected as m",
                              "4 printers \xC2\xB7 printing 1 job"},
                    LinesCase{"LastJobJustNow",
                              {.connected = true, .printers = 1, .last_job = kNow - milliseconds(59900)},
                              "m",
                              true,
                              "Connected as m",
                              "1 printer \xC2\xB7 last job just now"},
                    LinesCase{"LastJobOneMinute",
                              {.connected = true, .printers = 1, .last_job = kNow - seconds(60)},
                              "m",
                              true,
                              "Connected as m",
                              "1 printer \xC2\xB7 last job 1m ago"},
                    LinesCase{"LastJobInTheFuture",
                              {.connected = false, .printers = 1, .last_job = kNow + hours(2)},
                              "m",
                              true,
                              "Disconnected \xE2\x80\x94 reconnecting",
                              "1 printer \xC2\xB7 last job just now"},
                    LinesCase{"NegativeActiveJobsCountAsNone",
                              {.connected = true, .printers = 1, .active_jobs = -1, .last_job = kNow - hours(50)},
                              "m",
                              true,
                              "Connected as m",
                              "1 printer \xC2\xB7 last job 2d ago"}),
    [](const auto& info) { return info.param.name; });

// One AgoText row: an elapsed duration and the exact text expected for it.
struct AgoCase {
  std::string name;
  nanoseconds elapsed;
  std::string text;
};

class AgoTextTest : public testing::TestWithParam<AgoCase> {};

// Calls AgoText directly, so each bucket boundary is tested without the StatusLines wrapping.
TEST_P(AgoTextTest, Text) { EXPECT_EQ(AgoText(GetParam().elapsed), GetParam().text); }

// Rows sit on each side of every boundary. One nanosecond under 60 seconds is "just now" and 60
// seconds is "1m ago". 59m59s is "59m ago", while 1 hour is "1h ago". 23h59m is "23h ago" and 24
// hours is "1d ago". 47h59m still truncates to "1d ago".
INSTANTIATE_TEST_SUITE_P(
    Buckets, AgoTextTest,
    testing::Values(AgoCase{"Zero", nanoseconds(0), "just now"}, AgoCase{"Negative", -hours(5), "just now"},
                    AgoCase{"JustUnderAMinute", seconds(60) - nanoseconds(1), "just now"},
                    AgoCase{"OneMinute", seconds(60), "1m ago"}, AgoCase{"AlmostTwoMinutes", seconds(119), "1m ago"},
                    AgoCase{"FiftyNineMinutes", minutes(59) + seconds(59), "59m ago"},
                    AgoCase{"OneHour", hours(1), "1h ago"}, AgoCase{"AlmostADay", hours(23) + minutes(59), "23h ago"},
                    AgoCase{"OneDay", hours(24), "1d ago"}, AgoCase{"AlmostTwoDays", hours(47) + minutes(59), "1d ago"},
                    AgoCase{"ManyDays", hours(24 * 400) + hours(5), "400d ago"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::tray
