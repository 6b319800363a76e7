/*
 * Tests the CUPS spooler in two ways. A table-driven fake runner answers each expected tool call
 * with canned text and records the calls, which checks parsing of lpstat and lpoptions output, the
 * calls made and their order, and lp's argument list. Shell scripts placed first on PATH stand in
 * for the tools, which checks real process runs, the environment passed, time limits and killing.
 * One test loads the CUPS library's own option parser to confirm that every quoted option value
 * reads back unchanged.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "cups/cups_spooler.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::cups {
namespace {

// Canned tool output, taken from a real CUPS 2.4 run with LC_ALL=C.
const char kListing[] =
    "printer fancy-ppd is idle.  enabled since Wed Dec 16 12:36:10 2026\n"
    "\tForm mounted:\n"
    "\tDescription: PPD test queue\n"
    "\tAlerts: cups-missing-filter-warning\n"
    "\tLocation: \n"
    "printer instant is idle.  enabled since Wed Dec 16 12:36:10 2026\n"
    "\tAlerts: none\n"
    "printer paused disabled since Wed Dec 16 12:36:10 2026 -\n"
    "\tdisabled for testing\n"
    "\tAlerts: paused\n"
    "printer slow now printing slow-1.  enabled since Wed Dec 16 12:36:12 2026\n"
    "\tAlerts: none\n";
// Each line is KEYWORD/Label: choices, with the default choice marked by a star. The capability
// rules tested below decide which keywords count.
const char kFancyOptions[] =
    "PageSize/Media Size: *Letter Legal A4 Custom.WIDTHxHEIGHT\n"
    "Duplex/2-Sided Printing: *None DuplexNoTumble DuplexTumble\n"
    "ColorModel/Color Mode: Gray *RGB\n"
    "Resolution/Resolution: 300dpi *600dpi 1200dpi\n"
    "InputSlot/Media Source: *Auto Tray1 Tray2 Manual\n"
    "MediaType/Media Type: *Plain Glossy Transparency\n";
// What lpoptions prints for a queue without a driver description. No option lines can be read from
// it, so only the starting keys result.
const char kRawOptions[] = "lpoptions: Unable to get PPD file for instant: Not Found\n";
// One line of name=value pairs, with values holding blanks in single quotes. The spooler reads
// printer-type from a line like this.
const char kFancyQueue[] =
    "copies=1 device-uri=file:///dev/null finishings=3 job-cancel-after=10800 job-hold-until=no-hold "
    "job-priority=50 marker-change-time=0 number-up=1 print-color-mode=color "
    "printer-commands=AutoConfigure,Clean,PrintSelfTestPage printer-info='PPD test queue' "
    "printer-is-accepting-jobs=true printer-is-shared=true printer-is-temporary=false printer-location "
    "printer-make-and-model='Test Fancy Printer' printer-state=3 printer-state-change-time=1797446087 "
    "printer-state-reasons=cups-missing-filter-warning printer-type=8425564 "
    "printer-uri-supported=ipp://localhost:8631/printers/fancy-ppd\n";
const char kRawQueue[] =
    "copies=1 device-uri=file:///dev/null finishings=3 job-cancel-after=10800 job-hold-until=no-hold "
    "job-priority=50 marker-change-time=0 number-up=1 print-color-mode=monochrome "
    "printer-info='Instant test queue' printer-is-accepting-jobs=true printer-is-shared=true "
    "printer-is-temporary=false printer-location printer-make-and-model='Local Raw Printer' printer-state=3 "
    "printer-state-change-time=1797449063 printer-state-reasons=none printer-type=4 "
    "printer-uri-supported=ipp://localhost:8631/printers/instant\n";
// The five keys every capability object starts with, left without the closing brace so a test can
// append more keys or just "}".
const char kDefaults[] = R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"duplex":false)";

// A runner that answers from a table and records every call.
struct FakeRunner {
  // fail makes the call return an error built from the output, the way a tool exiting with status
  // 1 would.
  struct Answer {
    std::string output;
    bool fail = false;
  };
  // Calls are keyed by the tool name followed by each argument after a single blank.
  std::map<std::string, Answer> answers;  // "name arg arg..." -> answer
  std::vector<std::string> calls;

  Runner AsRunner() {
    return [this](const Context&, const std::string& name, const std::vector<std::string>& args) {
      std::string call = name;
      for (const auto& a : args) call += " " + a;
      // Every call is recorded, including unexpected ones, so expected call lists also catch extra
      // runs.
      calls.push_back(call);
      CommandOutput out;
      auto it = answers.find(call);
      // An unlisted call fails like a tool exiting with status 1. The spooler then handles it as
      // it handles any tool failure.
      if (it == answers.end()) {
        out.err = Error::New(call + ": exit status 1: unexpected call");
        return out;
      }
      out.output = it->second.output;
      // Mirrors the runner's error form: the call, the exit status, then the trimmed output.
      if (it->second.fail) out.err = Error::New(call + ": exit status 1: " + std::string(TrimWhitespace(out.output)));
      return out;
    };
  }
};

// The fake answers one call at a time, in the order the spooler makes them.
CupsSpooler WithRunner(FakeRunner& fake) {
  // With parallelism 1 the printers are probed one after another. The unguarded calls vector and
  // the fixed expected call orders rely on this.
  return CupsSpooler(fake.AsRunner(), SpoolerSettings{.probe_parallelism = 1});
}

struct StatusCase {
  std::string name;
  std::string handle;
  FakeRunner::Answer printers;  // lpstat -p
  FakeRunner::Answer jobs;      // lpstat -W not-completed -o
  SpoolStatus want;
  // How many tool runs Status made: 1 when lpstat -p decided, 2 when the job list was needed too.
  size_t calls;
};

TEST(Status, Table) {
  const std::string k_printing = "printer slow now printing slow-1.  enabled since Wed Dec 16 12:36:12 2026\n";
  // Status first asks lpstat -p and answers kPrinting when a printer line says it is printing
  // exactly the handle. Only otherwise does it ask for the unfinished job list. A line there whose
  // first field is the handle (or its percent-encoded form) means kQueued, and no such line means
  // kCompleted. The queue part of the handle compares without regard to letter case.
  const std::vector<StatusCase> cases = {
      {"printing line wins without asking for the job list",
       "slow-1",
       {k_printing},
       {"slow-1 root 1 x\n"},
       SpoolStatus::kPrinting,
       1},
      {"printing at the very end of the output",
       "P-7",
       {"printer HP now printing P-7"},
       {""},
       SpoolStatus::kPrinting,
       1},
      {"printing followed by a blank", "P-7", {"printer HP now printing P-7 \n"}, {""}, SpoolStatus::kPrinting, 1},
      {"another job with a longer id is printing",
       "P-1",
       {"printer HP now printing P-10.  enabled since x\n"},
       {"P-1                  root  1024   date\n"},
       SpoolStatus::kQueued,
       2},
      {"queued in the job list",
       "slow-2",
       {k_printing},
       {"slow-1                  root              1024   Wed Dec 16 12:36:12 2026\n"
        "slow-2                  root              1024   Wed Dec 16 12:36:12 2026\n"},
       SpoolStatus::kQueued,
       2},
      {"long ids collapse the columns to one blank",
       "a-very-long-printer-name-12",
       {""},
       {"a-very-long-printer-name-12 root 1024 Wed Dec 16 12:36:12 2026\n"},
       SpoolStatus::kQueued,
       2},
      {"a longer id in the list is another job",
       "slow-1",
       {""},
       {"slow-10 root 1024 date\n"},
       SpoolStatus::kCompleted,
       2},
      {"a line beginning with a blank names no job",
       "slow-1",
       {""},
       {" slow-1 root 1024 date\n"},
       SpoolStatus::kCompleted,
       2},
      {"empty job list", "slow-1", {""}, {""}, SpoolStatus::kCompleted, 2},
      // lpstat -o percent-encodes the queue part of the id, lp and lpstat -p
      // do not, and lp repeats the queue name in the letter case it was given.
      {"percent-encoded accented queue in the job list",
       "Pausé-506",
       {""},
       {"Paus%C3%A9-506           root              1024   Wed Dec 16 12:36:12 2026\n"},
       SpoolStatus::kQueued,
       2},
      {"percent-encoded percent sign in the job list",
       "a%b-515",
       {""},
       {"a%25b-515 root 1024 date\n"},
       SpoolStatus::kQueued,
       2},
      {"cyrillic queue in the job list",
       "печать-648",
       {""},
       {"%D0%BF%D0%B5%D1%87%D0%B0%D1%82%D1%8C-648 root 1024 date\n"},
       SpoolStatus::kQueued,
       2},
      {"an encoded id with another number is another job",
       "Pausé-506",
       {""},
       {"Paus%C3%A9-5060 root 1024 date\nPaus%C3%A9-50 root 1024 date\n"},
       SpoolStatus::kCompleted,
       2},
      {"unencoded accented queue now printing",
       "Slöw-1077",
       {"printer Slöw now printing Slöw-1077.  enabled since Wed Dec 16 12:36:12 2026\n"},
       {""},
       SpoolStatus::kPrinting,
       1},
      {"lp printed the queue name in other letters",
       "slöw-649",
       {"printer Slöw now printing Slöw-649.  enabled since Wed Dec 16 12:36:12 2026\n"},
       {""},
       SpoolStatus::kPrinting,
       1},
      {"queue name with a full stop now printing",
       "a.b-5",
       {"printer a.b now printing a.b-5.  enabled since x\n"},
       {""},
       SpoolStatus::kPrinting,
       1},
      {"an id without a job number is compared whole",
       "odd",
       {""},
       {"odd-x root 1 x\nodd root 1 x\n"},
       SpoolStatus::kQueued,
       2},
      {"failing first query lets the second decide",
       "slow-3",
       {"lpstat: No destinations added.\n", true},
       {"slow-3 root 1 x"},
       SpoolStatus::kQueued,
       2},
  };
  // Each case gets a fresh fake and a fresh spooler, so nothing recorded or cached carries over
  // between cases.
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.answers["lpstat -p"] = c.printers;
    fake.answers["lpstat -W not-completed -o"] = c.jobs;
    auto got = WithRunner(fake).Status(Context::Background(), c.handle);
    ASSERT_THAT(got, test::IsOk()) << c.name;
    EXPECT_EQ(got.value(), c.want) << c.name;
    // The call count shows that the job list is skipped when the printing line already decides.
    EXPECT_EQ(fake.calls.size(), c.calls) << c.name;
  }
}

// No printing line was found and the job list failed, so Status returns that failure with the
// runner's text.
TEST(Status, FailingJobListIsTheError) {
  FakeRunner fake;
  fake.answers["lpstat -p"] = {""};
  fake.answers["lpstat -W not-completed -o"] = {"lpstat: Unable to connect to server.\n", true};
  auto got = WithRunner(fake).Status(Context::Background(), "x-1");
  EXPECT_THAT(got, test::ErrorText("lpstat -W not-completed -o: exit status 1: lpstat: Unable to connect to server."));
}

// Turns results into words so that whole vectors compare in one expectation. An error keeps its
// own text.
std::vector<std::string> StatusTexts(const std::vector<Result<SpoolStatus>>& got) {
  std::vector<std::string> out;
  for (const auto& r : got) {
    if (!r.ok()) {
      out.push_back(r.error().text());
      continue;
    }
    switch (r.value()) {
      case SpoolStatus::kQueued:
        out.emplace_back("queued");
        break;
      case SpoolStatus::kPrinting:
        out.emplace_back("printing");
        break;
      case SpoolStatus::kCompleted:
        out.emplace_back("completed");
        break;
    }
  }
  return out;
}

TEST(Statuses, OneQueryOfEachKindAnswersForEveryJob) {
  struct Case {
    std::string name;
    std::vector<SpooledJobRef> jobs;
    std::map<std::string, FakeRunner::Answer> answers;
    std::vector<std::string> want;
    std::vector<std::string> calls;
  };
  const std::string printing_a1 = "printer a now printing a-1.  enabled since Wed Dec 16 12:36:12 2026\n";
  // Statuses asks three things in this order. First, lpstat -c, for which of the jobs' queues are
  // classes. Second, lpstat -p, limited to those queues plus the classes' members. Third, the job
  // list, once. Queue names are deduplicated without regard to case, so A and a count as one
  // queue. When the class query or the limited listing fails, or a name holds a comma that the
  // list syntax cannot carry, every printer is listed instead. A failing job list fails only the
  // jobs not already seen printing.
  const std::vector<Case> cases = {
      {"two queues asked by name",
       {{"a-1", "a"}, {"A-2", "A"}, {"b-3", "b"}, {"b-9", "b"}},
       {{"lpstat -c a,b", {""}},
        {"lpstat -p a,b", {printing_a1 + "printer b is idle.  enabled since Wed Dec 16 12:36:12 2026\n"}},
        {"lpstat -W not-completed -o", {"a-1 root 1024 x\na-2 root 1024 x\nb-3 root 1024 x\n"}}},
       {"printing", "queued", "queued", "completed"},
       {"lpstat -c a,b", "lpstat -p a,b", "lpstat -W not-completed -o"}},
      {"a class's members print its jobs",
       {{"cls-4", "cls"}},
       {{"lpstat -c cls", {"members of class cls:\n\tslow\n"}},
        {"lpstat -p cls,slow", {"printer cls is idle.\nprinter slow now printing slow-4.  enabled\n"}},
        {"lpstat -W not-completed -o", {"cls-4 root 1024 x\n"}}},
       {"printing"},
       {"lpstat -c cls", "lpstat -p cls,slow", "lpstat -W not-completed -o"}},
      {"an unknown queue: every printer is asked",
       {{"a-1", "a"}, {"gone-2", "gone"}},
       {{"lpstat -c a,gone", {"lpstat: Invalid destination name in list \"gone\".\n", true}},
        {"lpstat -p", {printing_a1}},
        {"lpstat -W not-completed -o", {"a-1 root 1024 x\n"}}},
       {"printing", "completed"},
       {"lpstat -c a,gone", "lpstat -p", "lpstat -W not-completed -o"}},
      {"a limited listing that fails: every printer is asked",
       {{"a-1", "a"}},
       {{"lpstat -c a", {""}},
        {"lpstat -p a", {"lpstat: Invalid destination name in list \"a\".\n", true}},
        {"lpstat -p", {""}},
        {"lpstat -W not-completed -o", {"a-1 root 1024 x\n"}}},
       {"queued"},
       {"lpstat -c a", "lpstat -p a", "lpstat -p", "lpstat -W not-completed -o"}},
      {"a name the list syntax cannot carry",
       {{"x-5", "a,b"}},
       {{"lpstat -p", {""}}, {"lpstat -W not-completed -o", {"x-5 root 1024 x\n"}}},
       {"queued"},
       {"lpstat -p", "lpstat -W not-completed -o"}},
      {"a failing job list fails the jobs not seen printing",
       {{"a-1", "a"}, {"a-2", "a"}},
       {{"lpstat -c a", {""}},
        {"lpstat -p a", {printing_a1}},
        {"lpstat -W not-completed -o", {"lpstat: Unable to connect to server.\n", true}}},
       {"printing", "lpstat -W not-completed -o: exit status 1: lpstat: Unable to connect to server."},
       {"lpstat -c a", "lpstat -p a", "lpstat -W not-completed -o"}},
  };
  for (const auto& c : cases) {
    // Names the failing case in each failed expectation without stopping the loop.
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    fake.answers = c.answers;
    CupsSpooler spooler = WithRunner(fake);
    EXPECT_EQ(StatusTexts(spooler.Statuses(Context::Background(), c.jobs)), c.want);
    // The exact call list checks both the fallbacks and that each query kind runs once for all
    // jobs.
    EXPECT_EQ(fake.calls, c.calls);
  }
}

// Class membership is asked only in the first round and then reused. Later rounds repeat just the
// printer listing and the job list, so each round's answers stay fresh.
TEST(Statuses, ClassesAreAskedOnceForManyRounds) {
  FakeRunner fake;
  fake.answers["lpstat -c a,cls"] = {"members of class cls:\n\tb\n\tc\n"};
  // The limited listing names a, the class and its members b and c, sorted. c printing cls-2 makes
  // that job printing.
  fake.answers["lpstat -p a,b,c,cls"] = {"printer c now printing cls-2.\n"};
  fake.answers["lpstat -W not-completed -o"] = {"a-1 root\ncls-2 root\n"};
  CupsSpooler spooler = WithRunner(fake);
  const std::vector<SpooledJobRef> jobs = {{"a-1", "a"}, {"cls-2", "cls"}};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(StatusTexts(spooler.Statuses(Context::Background(), jobs)),
              (std::vector<std::string>{"queued", "printing"}));
  }
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"lpstat -c a,cls", "lpstat -p a,b,c,cls", "lpstat -W not-completed -o",
                                      "lpstat -p a,b,c,cls", "lpstat -W not-completed -o", "lpstat -p a,b,c,cls",
                                      "lpstat -W not-completed -o"}));
}

// Cancel runs cancel with the handle and returns the runner's error unchanged. An already
// completed job is therefore an error, too.
TEST(Cancel, RunsCancelWithTheHandle) {
  FakeRunner fake;
  fake.answers["cancel slow-4"] = {""};
  fake.answers["cancel slow-1"] = {"cancel: cancel-job failed: Job #1 is already completed - can't cancel.\n", true};
  CupsSpooler s = WithRunner(fake);
  EXPECT_TRUE(s.Cancel(Context::Background(), "slow-4").ok());
  EXPECT_EQ(s.Cancel(Context::Background(), "slow-1").text(),
            "cancel slow-1: exit status 1: cancel: cancel-job failed: Job #1 is already completed - can't cancel.");
}

// "absent" stands for a printer whose probe failed, which differs from a probe that found only the
// starting keys.
std::string Caps(const DiscoveredPrinter& p) { return p.capabilities ? json::Encode(*p.capabilities) : "absent"; }

// A listing runs lpstat -l -p once, then probes each printer in turn. It runs lpoptions -p NAME -l
// for the driver's options, then lpoptions -p NAME for the queue's printer-type.
TEST(ListPrinters, StatesAndCapabilitiesFromRealOutput) {
  FakeRunner fake;
  fake.answers["lpstat -l -p"] = {kListing};
  fake.answers["lpoptions -p fancy-ppd -l"] = {kFancyOptions};
  fake.answers["lpoptions -p fancy-ppd"] = {kFancyQueue};
  fake.answers["lpoptions -p instant -l"] = {kRawOptions};
  fake.answers["lpoptions -p instant"] = {kRawQueue};
  // paused's option listing fails, so its capabilities are absent and its printer-type run is
  // skipped.
  fake.answers["lpoptions -p paused -l"] = {"lpoptions: Unable to connect to server.\n", true};
  fake.answers["lpoptions -p slow -l"] = {""};
  // slow's printer-type run fails, which leaves the result of its empty option listing: the
  // starting keys.
  fake.answers["lpoptions -p slow"] = {"lpoptions: Unable to connect to server.\n", true};
  auto got = WithRunner(fake).ListPrinters(Context::Background());
  ASSERT_THAT(got, test::IsOk());
  ASSERT_EQ(got.value().size(), 4u);
  std::vector<std::string> seen;
  for (const auto& p : got.value()) seen.push_back(p.system_name + " " + p.state);
  // paused is offline because its line says disabled. slow is online while printing.
  EXPECT_EQ(seen, (std::vector<std::string>{"fancy-ppd online", "instant online", "paused offline", "slow online"}));
  // Keys are sorted. Paper sizes become keys with null values, and Custom.WIDTHxHEIGHT sets
  // custom_paper_size instead. Resolutions lose their dpi suffix, and trays and media keep the
  // driver's order.
  EXPECT_EQ(
      Caps(got.value()[0]),
      R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":true,"dpis":["300","600","1200"],)"
      R"("duplex":true,"media":["Plain","Glossy","Transparency"],"papers":{"A4":null,"Legal":null,"Letter":null},)"
      R"("trays":["Auto","Tray1","Tray2","Manual"]})");
  // The raw queue lists no options, and its printer-type adds no colour or duplex, so only the
  // starting keys remain.
  EXPECT_EQ(Caps(got.value()[1]), std::string(kDefaults) + "}");
  EXPECT_EQ(Caps(got.value()[2]), "absent");
  EXPECT_EQ(Caps(got.value()[3]), std::string(kDefaults) + "}");
  // A printer whose option listing fails is not asked for its printer-type.
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"lpstat -l -p", "lpoptions -p fancy-ppd -l", "lpoptions -p fancy-ppd",
                                      "lpoptions -p instant -l", "lpoptions -p instant", "lpoptions -p paused -l",
                                      "lpoptions -p slow -l", "lpoptions -p slow"}));
}

TEST(ListPrinters, LineRulesTable) {
  struct Case {
    std::string name, output;
    std::vector<std::string> want;
  };
  // A printer line starts with the word printer at the left margin and has at least three words.
  // Tab-indented lines below it are its details. Only an Alerts detail naming offline-report marks
  // the printer above it offline. Alerts before any printer line apply to none, and a carriage
  // return counts as white space.
  const std::vector<Case> cases = {
      {"offline-report alert under an enabled printer",
       "printer a is idle.  enabled since x\n\tAlerts: offline-report\n",
       {"a offline"}},
      {"alert naming none", "printer a is idle.  enabled since x\n\tAlerts: none\n", {"a online"}},
      {"alert applies to the printer above it",
       "printer a is idle.  enabled\nprinter b is idle.  enabled\n\tAlerts: media-empty offline-report\n",
       {"a online", "b offline"}},
      {"alert before any printer", "\tAlerts: offline-report\nprinter a is idle.  enabled since x\n", {"a online"}},
      {"tab-indented printer word is a detail", "printer a is idle.\n\tprinter b is idle.\n", {"a online"}},
      {"two words are not a printer line", "printer a\nprinter b is idle.\n", {"b online"}},
      {"offline-report only in the label part", "printer a is idle.\n\tLocation: offline-report\n", {"a online"}},
      {"no printer lines at all", "scheduler is running\n", {}},
      {"carriage returns are white space", "printer a is idle.\r\n", {"a online"}},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.answers["lpstat -l -p"] = {c.output};
    // Both possible printers get an empty option listing, so probing succeeds whichever printers a
    // case lists.
    for (const char* p : {"a", "b"}) fake.answers[std::string("lpoptions -p ") + p + " -l"] = {""};
    auto got = WithRunner(fake).ListPrinters(Context::Background());
    ASSERT_THAT(got, test::IsOk()) << c.name;
    std::vector<std::string> seen;
    for (const auto& p : got.value()) seen.push_back(p.system_name + " " + p.state);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(ListPrinters, NoDestinationsIsAnEmptyListOtherFailuresAreErrors) {
  FakeRunner in_output;
  in_output.answers["lpstat -l -p"] = {"lpstat: No destinations added.\n", true};
  auto a = WithRunner(in_output).ListPrinters(Context::Background());
  // A failure whose output says no destinations were added is an empty list, not an error.
  EXPECT_THAT(a, test::IsOk());
  EXPECT_TRUE(a.value().empty());

  // Only the error mentions it.
  CupsSpooler s([](const Context&, const std::string&, const std::vector<std::string>&) {
    return CommandOutput{"", Error::New("lpstat -l -p: No destinations")};
  });
  auto b = s.ListPrinters(Context::Background());
  EXPECT_THAT(b, test::IsOk());
  EXPECT_TRUE(b.value().empty());

  FakeRunner down;
  down.answers["lpstat -l -p"] = {"lpstat: Scheduler is not running.\n", true};
  auto c = WithRunner(down).ListPrinters(Context::Background());
  EXPECT_THAT(c, test::ErrorText("lpstat -l -p: exit status 1: lpstat: Scheduler is not running."));
  // A failed listing probes no printer.
  EXPECT_EQ(down.calls.size(), 1u);
}

TEST(Capabilities, OptionLinesTable) {
  struct Case {
    std::string name, output, want;  // `want` is appended to the five starting keys
  };
  const std::string d = kDefaults;
  auto with = [&](const std::string& key, const std::string& value) {
    // Inserts one key into the default object in sorted position.
    json::Object o = json::Parse(d + "}").value().as_object();
    json::Object out;
    std::map<std::string, json::Value> sorted;
    // The object passes through a std::map so that its keys come out sorted, matching the
    // spooler's own objects.
    for (const auto& kv : o) sorted[std::string(kv.key())] = kv.value();
    sorted[key] = json::Parse(value).value();
    for (auto& [k, v] : sorted) out[k] = v;
    return json::Encode(out);
  };
  // Only the keywords Duplex, ColorModel or ColorMode, PageSize, Resolution, InputSlot and
  // MediaType count. Each is matched case-sensitively on the part before the first slash. Duplex
  // is true with any choice besides None. Colour is true with a whole choice RGB or CMYK. One
  // leading star is stripped from each choice. A later line of a keyword replaces an earlier one.
  // The choices start after the colon that ends the label, not a colon inside it.
  const std::vector<Case> cases = {
      {"duplex choices", "Duplex/2-Sided Printing: *None DuplexNoTumble DuplexTumble\n",
       R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"duplex":true})"},
      {"duplex only None", "Duplex/2-Sided Printing: *None\n", d + "}"},
      {"colour model with RGB", "ColorModel/Color Mode: *Gray RGB\n",
       R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":false})"},
      {"colour model gray only", "ColorModel/Color Mode: *Gray\n", d + "}"},
      {"ColorMode keyword, CMYK in capitals", "ColorMode: Gray *CMYK\n",
       R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":false})"},
      {"colour word inside a longer choice does not count", "ColorModel: Colorful RGBW\n", d + "}"},
      {"page sizes with custom", "PageSize/Media Size: *Letter Legal A4 Custom.WIDTHxHEIGHT\n",
       R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":true,"duplex":false,)"
       R"("papers":{"A4":null,"Legal":null,"Letter":null}})"},
      {"repeated page size once, later line replaces", "PageSize: A4 A4 A5\nPageSize: *Letter Letter\n",
       with("papers", R"({"Letter":null})")},
      {"resolutions lose dpi", "Resolution/Resolution: *300dpi 600x1200dpi Fine dpi\n",
       with("dpis", R"(["300","600x1200","Fine",""])")},
      {"trays and media in driver order", "InputSlot/Media Source: *Auto Tray1\nMediaType: Plain *Glossy\n",
       R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"duplex":false,)"
       R"("media":["Plain","Glossy"],"trays":["Auto","Tray1"]})"},
      {"nothing after the colon", "InputSlot/Media Source:\nMediaType:  \nResolution:\nPageSize:\n",
       R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"dpis":null,"duplex":false,)"
       R"("media":null,"papers":{},"trays":null})"},
      {"keyword is case-sensitive, label cut at slash", "duplex: DuplexTumble\n  InputSlot/Tray/x : A B\n",
       with("trays", R"(["A","B"])")},
      {"only one star removed", "MediaType: **Plain\n", with("media", R"(["*Plain"])")},
      {"lines without a colon and unknown keywords", "garbage\nStapleLocation: *None Single\n", d + "}"},
      {"a raw queue lists nothing", kRawOptions, d + "}"},
      {"colon inside a label, as some Lanier and NRG drivers write",
       "UserId/User Id (Up to 8 alphanumeric\n [a-z,A-Z,0-9,-./:__] characters): None *User1 User2 Custom.STRING\n",
       d + "}"},
      {"colon inside the label of a known option",
       "MediaType/Paper Type [a-z,A-Z,0-9,-./:__] characters): *Plain Glossy\n",
       with("media", R"(["Plain","Glossy"])")},
      {"colons inside the label of the colour option", "ColorModel/Mode (a:b:c): *Gray RGB\n",
       R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":false})"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.answers["lpoptions -p q -l"] = {c.output};
    // Capabilities also runs lpoptions -p q for the printer-type. That call is unlisted here, so
    // it fails and leaves the option rule's result alone.
    auto got = WithRunner(fake).Capabilities(Context::Background(), "q");
    ASSERT_THAT(got, test::IsOk()) << c.name;
    EXPECT_EQ(json::Encode(got.value()), c.want) << c.name;
  }
}

// The vendors' own colour options of real drivers: the option rule does not
// read them, the colour bit of the queue's printer-type does.
const char kVendorColourOptions[] =
    "EPColorModel/Color Model: CMYK *RGB\n"
    "SelectColor/Select Color: *Color Grayscale\n"
    "BRPrintQuality/Color/Mono: *Color Black\n"
    "HPColorAsGray/Print Color as Gray: Yes *No\n"
    "ColorMode/Color Mode: *PrinterS TrueM FalseM\n"
    "Duplex/2-Sided Printing: *None\n";

TEST(Capabilities, PrinterTypeBitsTable) {
  struct Case {
    std::string name;
    std::string options;       // lpoptions -p q -l
    FakeRunner::Answer queue;  // lpoptions -p q
    std::string want;
  };
  const std::string rule_only = std::string(kDefaults) + "}";
  const std::string colour =
      R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":false})";
  const std::string duplex =
      R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"duplex":true})";
  const std::string both = R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":true})";
  // printer-type is read from the queue's line. Bit 8 (colour bit alone) turns color on, and bit
  // 16 (duplex bit alone) turns duplex on. A missing bit never turns off what the option rule
  // found. A failed run, or a missing, non-numeric or negative value, changes nothing. Only a word
  // named exactly printer-type counts. Text inside single-quoted values is skipped, a quote inside
  // a quoted value does not end it, and an unclosed quote hides the rest of the line.
  const std::vector<Case> cases = {
      {"colour bit with vendor colour options", kVendorColourOptions, {"printer-type=8401116\n"}, both},
      {"black-and-white bit only", kVendorColourOptions, {"printer-type=4\n"}, rule_only},
      {"colour bit alone", "", {"printer-info=x printer-type=8\n"}, colour},
      {"duplex bit alone", "Duplex/2-Sided Printing: *None\n", {"printer-type=16\n"}, duplex},
      {"other bits only", "", {"printer-type=8388615\n"}, rule_only},
      {"a real raw queue", kRawOptions, {kRawQueue}, rule_only},
      {"the option rule still counts without the bit", "ColorModel: Gray *RGB\n", {"printer-type=4\n"}, colour},
      {"failed run leaves the option rule alone",
       kVendorColourOptions,
       {"lpoptions: Unable to connect to server.\n", true},
       rule_only},
      {"failed run, colour from the option rule", "ColorModel: Gray *RGB\n", {"lpoptions: Unable\n", true}, colour},
      {"no printer-type in the output", kVendorColourOptions, {""}, rule_only},
      {"printer-type that is not a number", "", {"printer-type=8x printer-uri-supported=ipp://h/q\n"}, rule_only},
      {"negative printer-type", "", {"printer-type=-8\n"}, rule_only},
      {"printer-type without a value", "", {"printer-type printer-uri-supported=ipp://h/q\n"}, rule_only},
      {"quoted value that mentions a printer-type",
       "",
       {"printer-info='office printer-type=8 colour' printer-type=4\n"},
       rule_only},
      {"quoted value with a quote inside",
       "",
       {"printer-info='Bob's printer-type=8 it's not' printer-location printer-type=4\n"},
       rule_only},
      {"quote inside an unquoted value opens nothing",
       "",
       {"printer-location=Bob's printer-state=3 printer-type=12\n"},
       colour},
      {"quoted value running to the end", "", {"printer-type=8 printer-info='no end printer-type=4\n"}, colour},
      {"a name that only ends in printer-type", "", {"x-printer-type=8 printer-type=4\n"}, rule_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    fake.answers["lpoptions -p q -l"] = {c.options};
    fake.answers["lpoptions -p q"] = c.queue;
    EXPECT_THAT(WithRunner(fake).Capabilities(Context::Background(), "q"),
                test::IsOkAndHolds(::testing::ResultOf([](const json::Object& o) { return json::Encode(o); }, c.want)));
    // Both runs are made in every case, even when the option rule has already found colour.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"lpoptions -p q -l", "lpoptions -p q"}));
  }
}

TEST(Capabilities, PrinterTypeIsReadFromTheQueuesOptions) {
  FakeRunner fake;
  fake.answers["lpoptions -p fancy-ppd"] = {kFancyQueue};
  fake.answers["lpoptions -p instant"] = {kRawQueue};
  fake.answers["lpoptions -p gone"] = {""};
  fake.answers["lpoptions -p down"] = {"lpoptions: Unable to connect to server.\n", true};
  CupsSpooler s = WithRunner(fake);
  // PrinterType returns the queue's whole printer-type number, not just the bits Capabilities
  // uses.
  EXPECT_THAT(s.PrinterType(Context::Background(), "fancy-ppd"), test::IsOkAndHolds(8425564u));
  EXPECT_THAT(s.PrinterType(Context::Background(), "instant"), test::IsOkAndHolds(4u));
  // Output without the field is an error of its own kind, while a failing run keeps the runner's
  // error.
  EXPECT_THAT(s.PrinterType(Context::Background(), "gone"), test::ErrorText("lpoptions -p gone named no printer-type"));
  EXPECT_THAT(s.PrinterType(Context::Background(), "down"),
              test::ErrorText("lpoptions -p down: exit status 1: lpoptions: Unable to connect to server."));
}

struct SubmitCase {
  std::string name;
  SubmitRequest req;
  std::vector<std::string> want;
};

TEST(Submit, ArgumentListTable) {
  // lp always gets -d with the destination. It gets -t only for a non-empty title, -n only for
  // more than one copy, and -o raw only for the exact format raw. The mapped options come next,
  // then -- and the path, so a path starting with a dash is never read as an option.
  const std::vector<SubmitCase> cases = {
      {"title, copies, raw",
       {"HP", "Report", 3, "raw", {}, "/tmp/qvjob-1"},
       {"-d", "HP", "-t", "Report", "-n", "3", "-o", "raw", "--", "/tmp/qvjob-1"}},
      {"bare", {"HP", "", 1, "pdf", {}, "/tmp/a"}, {"-d", "HP", "--", "/tmp/a"}},
      {"zero copies, Raw is not raw", {"HP", "", 0, "Raw", {}, "-a"}, {"-d", "HP", "--", "-a"}},
      {"negative copies", {"HP", "", -5, "", {}, "/a"}, {"-d", "HP", "--", "/a"}},
      {"options before the path",
       {"HP", "T", 2, "pdf", json::Object{{"color", false}}, "/a"},
       {"-d", "HP", "-t", "T", "-n", "2", "-o", "print-color-mode=monochrome", "--", "/a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got_args;
    CupsSpooler s([&](const Context&, const std::string& name, const std::vector<std::string>& args) {
      EXPECT_EQ(name, "lp");
      got_args = args;
      // Every case's lp prints the same request id, so the cases differ only in their arguments.
      return CommandOutput{"request id is HP-12 (1 file(s))\n", Error()};
    });
    auto got = s.Submit(Context::Background(), c.req);
    EXPECT_EQ(got.value(), "HP-12") << c.name;
    EXPECT_EQ(got_args, c.want) << c.name;
  }
}

TEST(Submit, RequestIdTable) {
  struct Case {
    std::string output, handle, error;
  };
  // The handle is the text after "request id is" up to the next blank or line end. An id running
  // to the very end of the output, or an empty id, is rejected. The error quotes the trimmed
  // output with its quotes escaped.
  const std::vector<Case> cases = {
      {"request id is HP-12 (1 file(s))\n", "HP-12", ""},
      {"lp: warning\nrequest id is office_2.a-7\n", "office_2.a-7", ""},
      {"request id is HP-12", "", "lp did not return a request id: \"request id is HP-12\""},
      {"request id is  (1 file(s))\n", "", "lp did not return a request id: \"request id is  (1 file(s))\""},
      {"  \"queued\"\t\n", "", "lp did not return a request id: \"\\\"queued\\\"\""},
      {"", "", "lp did not return a request id: \"\""},
  };
  for (const auto& c : cases) {
    CupsSpooler s([&](const Context&, const std::string&, const std::vector<std::string>&) {
      return CommandOutput{c.output, Error()};
    });
    SCOPED_TRACE(c.output);
    auto got = s.Submit(Context::Background(), {"HP", "", 1, "", {}, "/a"});
    if (c.error.empty()) {
      EXPECT_THAT(got, test::IsOkAndHolds(c.handle));
    } else {
      EXPECT_THAT(got, test::ErrorText(c.error));
    }
  }
}

TEST(Submit, FailingLpIsTheRunnersError) {
  FakeRunner fake;
  // lp's failure passes through unchanged, with the full argument list in its text.
  fake.answers["lp -d nope -- /a"] = {"lp: Error - The printer or class does not exist.\n", true};
  auto got = WithRunner(fake).Submit(Context::Background(), {"nope", "", 1, "", {}, "/a"});
  EXPECT_THAT(got,
              test::ErrorText("lp -d nope -- /a: exit status 1: lp: Error - The printer or class does not exist."));
}

// Checks that CupsOptions yields -o pairs. The option texts are returned sorted, because the order
// of the mapping is not under test.
std::vector<std::string> Pairs(const std::string& options_json) {
  auto parsed = json::Parse(options_json);
  EXPECT_THAT(parsed, test::IsOk()) << options_json;
  std::vector<std::string> args = CupsOptions(parsed.value().as_object());
  std::vector<std::string> options;
  for (size_t i = 0; i < args.size(); i += 2) {
    EXPECT_EQ(args[i], "-o");
    if (i + 1 < args.size()) options.push_back(args[i + 1]);
  }
  std::sort(options.begin(), options.end());
  return options;
}

TEST(CupsOptions, MappingTable) {
  struct Case {
    std::string options;
    std::vector<std::string> want;  // sorted
  };
  // duplex maps to sides only for the exact values long_edge, short_edge and none. rotate numbers
  // are truncated, with 90 giving 4, 270 giving 5 and 180 giving 6, and other angles dropped. dpi
  // must be a string and gains a dpi suffix. collate is always passed, while fit_to_page is passed
  // only when true. pages_per_sheet is truncated and dropped below 1. Values of the wrong type,
  // empty strings and unknown or miscapitalised keys are dropped.
  const std::vector<Case> cases = {
      {R"({"duplex":"long_edge","color":false,"pages_per_sheet":4})",
       {"number-up=4", "print-color-mode=monochrome", "sides=two-sided-long-edge"}},
      {R"({"duplex":"short_edge","color":true})", {"print-color-mode=color", "sides=two-sided-short-edge"}},
      {R"({"duplex":"none"})", {"sides=one-sided"}},
      {R"({"duplex":"Long_Edge"})", {}},
      {R"({"rotate":90})", {"orientation-requested=4"}},
      {R"({"rotate":270})", {"orientation-requested=5"}},
      {R"({"rotate":180.9})", {"orientation-requested=6"}},
      {R"({"rotate":0})", {}},
      {R"({"rotate":"90"})", {}},
      {R"({"dpi":"600"})", {"Resolution=600dpi"}},
      {R"({"dpi":600})", {}},
      {R"({"collate":false,"fit_to_page":false})", {"Collate=False"}},
      {R"({"collate":true,"fit_to_page":true})", {"Collate=True", "fit-to-page"}},
      {R"({"paper":"A4","media":"Glossy","tray":"Tray1","page_ranges":"1-3,5"})",
       {"InputSlot=Tray1", "MediaType=Glossy", "media=A4", "page-ranges=1-3,5"}},
      {R"({"paper":"","media":null,"tray":7,"page_ranges":["1"],"color":"yes"})", {}},
      {R"({"pages_per_sheet":2.9})", {"number-up=2"}},
      {R"({"pages_per_sheet":0.5})", {}},
      {R"({"pages_per_sheet":1})", {"number-up=1"}},
      {R"({"Paper":"A4","unknown":true})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pairs(c.options), c.want) << c.options;
  // An empty object adds no arguments at all.
  EXPECT_TRUE(CupsOptions(json::Object{}).empty());
}

// A value with blanks, quotes or backslashes is wrapped in double quotes, with inner quotes and
// backslashes escaped. The tools then read one option, and no extra name=value hidden in the
// value.
TEST(CupsOptions, ValuesWithBlanksOrQuotesStayOneOption) {
  EXPECT_EQ(Pairs(R"({"tray":"Tray 1 job-hold-until=indefinite"})"),
            (std::vector<std::string>{"InputSlot=\"Tray 1 job-hold-until=indefinite\""}));
  EXPECT_EQ(Pairs(R"({"paper":"a\"b\\c"})"), (std::vector<std::string>{"media=\"a\\\"b\\\\c\""}));
  // The dpi suffix is added before quoting, so it ends up inside the quotes.
  EXPECT_EQ(Pairs(R"({"dpi":"6 00"})"), (std::vector<std::string>{"Resolution=\"6 00dpi\""}));
}

// The tools' own option parser, from the CUPS library the tools use. The
// library stays loaded: its globals hold memory that would read as leaked.
class CupsParser {
 public:
  struct Option {
    char* name;
    char* value;
  };
  CupsParser() {
    // Loading at run time needs no link-time dependency, and RTLD_LOCAL keeps the library's
    // symbols out of the global lookup.
    lib_ = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    // Without the library both pointers stay null, ok() is false, and the test reports dlerror's
    // text.
    if (lib_ == nullptr) return;
    parse_ = reinterpret_cast<ParseFn>(dlsym(lib_, "cupsParseOptions"));
    free_ = reinterpret_cast<FreeFn>(dlsym(lib_, "cupsFreeOptions"));
  }
  bool ok() const { return parse_ != nullptr && free_ != nullptr; }

  // "name=value" pairs as the tools read one -o argument.
  std::vector<std::pair<std::string, std::string>> Parse(const std::string& arg) const {
    Option* options = nullptr;
    // Passing 0 and a null array asks for a fresh array. The names and values are copied into
    // strings before cupsFreeOptions releases it.
    int n = parse_(arg.c_str(), 0, &options);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(options[i].name, options[i].value);
    free_(n, options);
    return out;
  }

 private:
  using ParseFn = int (*)(const char*, int, Option**);
  using FreeFn = void (*)(int, Option*);
  void* lib_ = nullptr;
  ParseFn parse_ = nullptr;
  FreeFn free_ = nullptr;
};

TEST(CupsOptions, TheToolsReadEachValueBackExactly) {
  CupsParser cups;
  ASSERT_TRUE(cups.ok()) << "libcups.so.2 (package libcups2, pulled in by cups-client) is needed: " << dlerror();
  // Blanks, quotes of both kinds, backslashes, braces, commas, equals signs and control characters
  // each test one way the parser could split a value or change it.
  const std::vector<std::string> values = {
      "A4",
      "Tray 1 extra=evil",
      "a\"b c",
      "x\\y",
      "it's",
      "{a b}",
      "a,b",
      "\\",
      "\"",
      " lead",
      "trail ",
      "{x",
      "x}",
      "tab\there",
      "new\nline",
      "'",
      "na=me",
      "noprint copies=99",
      "Custom.4x6in",
      "1-3,5",
      "\"\"",
      "\\\"",
      "=",
  };
  for (const auto& v : values) {
    std::string arg = "media=" + CupsOptionValue(v);
    auto parsed = cups.Parse(arg);
    // More than one option would mean part of the value was read as a further option.
    ASSERT_EQ(parsed.size(), 1u) << Quote(v) << " became " << Quote(arg);
    EXPECT_EQ(parsed[0].first, "media") << Quote(v);
    EXPECT_EQ(parsed[0].second, v) << Quote(v) << " passed as " << Quote(arg);
  }
  // Plain choices as drivers list them reach lp untouched.
  for (const char* plain : {"A4", "Custom.4x6in", "600x1200dpi", "1-3,5", "na=me", "Tray1"}) {
    // Values the parser reads as they stand are passed without quotes.
    EXPECT_EQ(CupsOptionValue(plain), plain);
  }
}

// Fake CUPS tools first on the search path: each records its arguments
// ("[a][b]" per call) and prints the output file named after it.
class FakeTools : public ::testing::Test {
 protected:
  // Puts the temporary folder first on PATH, so the spooler finds the fake tools before any
  // installed ones. TearDown restores the saved PATH.
  void SetUp() override {
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_.Path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // Writes the output file and a script that appends its arguments, each in brackets, as one line
  // to NAME.calls. The script then runs `extra`, prints the output and exits with `status`.
  void Tool(const std::string& name, const std::string& output, int status = 0, const std::string& extra = "") {
    std::ofstream(dir_ / (name + ".out")) << output;
    std::ofstream script(dir_ / name);
    script << "#!/bin/sh\n"
           << "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" << (dir_ / (name + ".calls")) << "'\n"
           << extra << "cat '" << (dir_ / (name + ".out")) << "'\n"
           << "exit " << status << "\n";
    script.close();
    // Makes the script executable. Without this the spooler does not count the file as the tool.
    chmod((dir_ / name).c_str(), 0755);
  }

  // Returns an empty string for a tool that never ran, since no calls file then exists.
  std::string Calls(const std::string& name) {
    std::ifstream in(dir_ / (name + ".calls"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(FakeTools, ConstructorNeedsLpstatThenLp) {
  // PATH holds only the temporary folder, so no installed tool can be found.
  setenv("PATH", dir_.Path().c_str(), 1);
  // lpstat is looked for before lp, so its absence is reported even when lp is present.
  EXPECT_THAT(CupsSpooler::Create(), test::ErrorText("lpstat not found; the agent needs CUPS installed"));
  Tool("lp", "");
  EXPECT_THAT(Spooler::Create(), test::ErrorText("lpstat not found; the agent needs CUPS installed"));
  unlink((dir_ / "lp").c_str());
  Tool("lpstat", "");
  EXPECT_THAT(CupsSpooler::Create(), test::ErrorText("lp not found; the agent needs CUPS installed"));
  // A folder or a file without execute permission is not the tool.
  mkdir((dir_ / "lp").c_str(), 0755);
  EXPECT_THAT(CupsSpooler::Create(), test::ErrorText("lp not found; the agent needs CUPS installed"));
  rmdir((dir_ / "lp").c_str());
  std::ofstream(dir_ / "lp") << "#!/bin/sh\n";
  EXPECT_THAT(CupsSpooler::Create(), test::ErrorText("lp not found; the agent needs CUPS installed"));
  chmod((dir_ / "lp").c_str(), 0755);
  // Creation succeeds only once both tools are executable files.
  auto s = Spooler::Create();
  EXPECT_THAT(s, test::IsOk());
  EXPECT_NE(s.value(), nullptr);
}

// The title, the quoted tray value and a path starting with a dash each arrive as exactly one
// argument. This shows they are passed as separate arguments and not through a shell.
TEST_F(FakeTools, SubmitPassesEveryValueAsOneWord) {
  Tool("lp", "request id is fancy-ppd-41 (1 file(s))\n");
  auto s = CupsSpooler::Create();
  ASSERT_THAT(s, test::IsOk());
  SubmitRequest req{
      "fancy-ppd",     "Q3 report; rm -rf *", 2, "raw", json::Parse(R"({"tray":"Tray 2"})").value().as_object(),
      "/tmp/-odd path"};
  auto got = s.value()->Submit(Context::Background(), req);
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value(), "fancy-ppd-41");
  EXPECT_EQ(Calls("lp"),
            "[-d][fancy-ppd][-t][Q3 report; rm -rf *][-n][2][-o][raw][-o][InputSlot=\"Tray 2\"][--]"
            "[/tmp/-odd path]\n");
}

TEST_F(FakeTools, ListAndStatusThroughTheTools) {
  Tool("lpstat", kListing);
  Tool("lpoptions", kFancyOptions);
  // Parallelism 1 keeps the lpoptions calls in listing order, so the recorded calls can be
  // compared as one string.
  auto s = CupsSpooler::Create(SpoolerSettings{.probe_parallelism = 1});
  ASSERT_THAT(s, test::IsOk());
  auto printers = s.value()->ListPrinters(Context::Background());
  ASSERT_THAT(printers, test::IsOk());
  ASSERT_EQ(printers.value().size(), 4u);
  EXPECT_EQ(printers.value()[2].state, "offline");
  // The one lpoptions script prints the same option listing for every queue. Every option listing
  // therefore succeeds, and each is followed by its printer-type run.
  EXPECT_EQ(Calls("lpoptions"),
            "[-p][fancy-ppd][-l]\n[-p][fancy-ppd]\n[-p][instant][-l]\n[-p][instant]\n[-p][paused][-l]\n[-p][paused]\n"
            "[-p][slow][-l]\n[-p][slow]\n");

  auto printing = s.value()->Status(Context::Background(), "slow-1");
  EXPECT_EQ(printing.value(), SpoolStatus::kPrinting);
  auto gone = s.value()->Status(Context::Background(), "slow-2");
  EXPECT_EQ(gone.value(), SpoolStatus::kCompleted);
  // slow-1 is decided by the printing line alone. For slow-2 the script prints the listing again
  // as the job list, which has no job lines, so the job is completed.
  EXPECT_EQ(Calls("lpstat"), "[-l][-p]\n[-p]\n[-p]\n[-W][not-completed][-o]\n");
}

TEST_F(FakeTools, LocalisedEnvironmentStillGetsEnglish) {
  // The script puts LC_ALL inside the printing line. Status finds the handle "LC_ALL=C" printing
  // only if lpstat ran with LC_ALL=C despite the French setting.
  Tool("lpstat", "", 0, "echo \"printer x now printing LC_ALL=$LC_ALL.\"\n");
  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  auto s = CupsSpooler::Create();
  ASSERT_THAT(s, test::IsOk());
  auto got = s.value()->Status(Context::Background(), "LC_ALL=C");
  unsetenv("LC_ALL");
  EXPECT_EQ(got.value(), SpoolStatus::kPrinting);
}

TEST_F(FakeTools, CancelledContextKillsAHangingTool) {
  // lpstat sleeps 30 s, so only killing it on the 200 ms deadline lets Status return within the 15
  // s bound.
  Tool("lpstat", "", 0, "sleep 30\n");
  auto s = CupsSpooler::Create();
  ASSERT_THAT(s, test::IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto got = s.value()->Status(ctx, "x-1");
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The killed first query is passed over; the second finds the context ended.
  EXPECT_THAT(got, test::ErrorText("lpstat -W not-completed -o: context deadline exceeded: "));
  // Only the first query ran. The job list was not started once the context had ended.
  EXPECT_EQ(Calls("lpstat"), "[-p]\n");
}

// Tools that never answer for one printer: each run is cut off at the time
// limit, killed, and named in a warning; the listing goes on as for any
// failure of that tool.
TEST_F(FakeTools, HungToolsRunOutOfTimeAndTheListingGoesOn) {
  struct Case {
    std::string name;
    std::string hang;  // the arguments ("$*") of the run that hangs
    std::string want_listing;
    std::string want_warning;
  };
  // printer-type 24 has the colour and the duplex bit.
  const std::string both = R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,"duplex":true})";
  const std::string neither = std::string(kDefaults) + "}";
  // In each case one run hangs. The option-listing case leaves paused absent. The printer-type
  // case leaves paused with only its option rule result, since its Duplex line is None. The
  // listing case fails the whole listing. The other printers get both colour and duplex from
  // printer-type 24.
  const std::vector<Case> cases = {
      {"option listing", "-p paused -l", "fancy-ppd " + both + " instant " + both + " paused absent slow " + both,
       "tool=lpoptions printer=paused limit=1s"},
      {"printer-type run", "-p paused",
       "fancy-ppd " + both + " instant " + both + " paused " + neither + " slow " + both,
       "tool=lpoptions printer=paused limit=1s"},
      {"printer listing", "-l -p", "", "tool=lpstat limit=1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir_ / "hung.pid";
    unlink(pid_file.c_str());
    // The script writes its own pid and then execs sleep, so the recorded pid is the hanging
    // process itself.
    const std::string hang =
        "if [ \"$*\" = '" + c.hang + "' ]; then echo $$ > '" + pid_file + "'; exec sleep 600; fi\n";
    Tool("lpstat", kListing, 0, hang);
    // The option listing prints a Duplex line with only None, and the printer-type run prints
    // printer-type 24.
    std::ofstream(dir_ / "lpoptions") << "#!/bin/sh\n"
                                      << hang << "case \"$*\" in\n"
                                      << "  *-l) echo 'Duplex/2-Sided Printing: *None' ;;\n"
                                      << "  *) echo 'printer-info=x printer-type=24' ;;\n"
                                      << "esac\n";
    chmod((dir_ / "lpoptions").c_str(), 0755);

    auto log = std::make_shared<test::LogCapture>();
    // RunCommand starts real processes. A 1 s limit keeps each case short, and the captured log
    // receives the warnings.
    CupsSpooler spooler(RunCommand, SpoolerSettings{.tool_timeout = std::chrono::seconds(1), .logger = Logger(log)});
    auto got = spooler.ListPrinters(Context::Background());
    if (c.want_listing.empty()) {
      // When the printer listing itself hangs, ListPrinters fails, and the time limit is named in
      // the error.
      EXPECT_THAT(got, test::ErrorText("lpstat -l -p: no answer within 1s"));
    } else {
      ASSERT_THAT(got, test::IsOk());
      std::vector<std::string> seen;
      for (const auto& p : got.value()) seen.push_back(p.system_name + " " + Caps(p));
      EXPECT_EQ(Join(seen, " "), c.want_listing);
    }
    // Exactly one warning, naming the tool, the printer where there is one, and the limit.
    EXPECT_EQ(log->Count({"level=WARN", "msg=\"CUPS tool ran out of time\"", c.want_warning}), 1)
        << Join(log->Lines(), "");
    // The hung tool is gone, not left behind.
    pid_t pid = test::WaitForPidFile(pid_file);
    ASSERT_GT(pid, 0);
    // kill with signal 0 only tests whether the process exists, and it fails once the process is
    // gone.
    EXPECT_TRUE(test::Eventually([&] { return kill(pid, 0) != 0; }));
  }
}

}  // namespace
}  // namespace qv::cups
