// The spooler against the tests' private cupsd (testing/private_cups.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "cups/cups_spooler.h"
#include "testing/matchers.h"
#include "testing/private_cups.h"
#include "testing/subprocess.h"

namespace qv::cups {
namespace {

using namespace std::chrono_literals;

// Fixture for tests against the private cupsd: each test gets its own spooler and its own
// temporary folder holding the document that every job prints.
class RealCups : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_CUPS();
    // Create rather than the constructor, so each test also proves that the tools the agent needs
    // are found on the search path.
    auto s = CupsSpooler::Create();
    ASSERT_THAT(s, test::IsOk());
    spooler_ = s.value();
    std::ofstream(doc_ / "doc.txt") << "hello from the spooler tests\n";
  }

  // A raw job for `printer`.
  SubmitRequest Job(const std::string& printer, json::Object options = {}) {
    // The fields are printer, title, copies, format and options. The title and the "raw" format
    // show up in the lp command line ("-t spooler test -o raw"), as the failing-submit test
    // checks.
    return SubmitRequest{printer, "spooler test", 1, "raw", std::move(options), doc_ / "doc.txt"};
  }

  // Polls until the job reaches `want`; the states seen on the way, each once.
  std::vector<SpoolStatus> WaitFor(const std::string& handle, SpoolStatus want, std::chrono::seconds limit) {
    // Only a change from the last recorded state is appended, so Queued, Queued, Printing yields
    // {Queued, Printing}. The loop ends at `want`, at the first failed Status or at the time
    // limit. Callers check the last element, because the limit may pass before `want` is seen.
    std::vector<SpoolStatus> seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto st = spooler_->Status(Context::Background(), handle);
      EXPECT_THAT(st, test::IsOk());
      // A failed Status ends the wait early. If the very first call fails, `seen` comes back
      // empty, which is why callers assert it is non-empty before reading back().
      if (!st.ok()) break;
      if (seen.empty() || seen.back() != st.value()) seen.push_back(st.value());
      if (st.value() == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  std::shared_ptr<CupsSpooler> spooler_;
  test::TempDir doc_;
};

// The private cupsd holds four queues, listed in this order; only "paused" is offline, and only
// "fancy-ppd" has a driver description, so only index 0 has driver options.
TEST_F(RealCups, ListsTheFourQueuesWithStatesAndCapabilities) {
  auto got = spooler_->ListPrinters(Context::Background());
  ASSERT_THAT(got, test::IsOk());
  std::vector<std::string> seen;
  for (const auto& p : got.value()) seen.push_back(p.system_name + " " + p.state);
  EXPECT_EQ(seen, (std::vector<std::string>{"fancy-ppd online", "instant online", "paused offline", "slow online"}));
  // Asserted after the name comparison so the indexes below stay valid even when the names differ.
  ASSERT_EQ(got.value().size(), 4u);
  ASSERT_TRUE(got.value()[0].capabilities.has_value());
  EXPECT_EQ(
      json::Encode(*got.value()[0].capabilities),
      R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":true,"dpis":["300","600","1200"],)"
      R"("duplex":true,"media":["Plain","Glossy","Transparency"],"papers":{"A4":null,"Legal":null,"Letter":null},)"
      R"("trays":["Auto","Tray1","Tray2","Manual"]})");
  // Raw queues have no driver options; the probe still succeeds.
  for (size_t i = 1; i < 4; ++i) {
    // A queue without a driver still gets the fixed defaults: collation, up to 999 copies, and no
    // colour, duplex or custom paper size.
    ASSERT_TRUE(got.value()[i].capabilities.has_value()) << got.value()[i].system_name;
    EXPECT_EQ(json::Encode(*got.value()[i].capabilities),
              R"({"collate":true,"color":false,"copies_max":999,"custom_paper_size":false,"duplex":false})");
  }
}

// A queue for the test, made from a real driver (or none: a raw queue).
struct DriverCase {
  std::string name;
  // The part before ':' names the driver program under the driver folder, and the whole string is
  // what that program's "cat" command is given.
  std::string uri;  // "PROGRAM:PATH" as the driver program lists it; empty for a raw queue
  // The value the listing must report under "color".
  bool colour;
};

// Drivers from the packages openprinting-ppds and printer-driver-postscript-hp,
// each naming its colour option its own way.
const std::vector<DriverCase>& RealDrivers() {
  // Six colour drivers, each naming its colour option differently, a monochrome driver that must
  // report no colour, and a raw queue.
  static const std::vector<DriverCase> kDrivers = {
      {"ep-color-model", "openprinting-ppds:0/ppd/openprinting/Epson/epal2600.ppd", true},
      {"select-color", "openprinting-ppds:0/ppd/openprinting/KONICA_MINOLTA/KOC250UX.ppd", true},
      {"br-print-quality", "openprinting-ppds:0/ppd/openprinting/Brother/BR2600CN_GPL.ppd", true},
      {"hp-color-as-gray", "postscript-hp:0/ppd/hplip/HP/hp-business_inkjet_2250-ps.ppd", true},
      {"color-mode-true-m", "openprinting-ppds:0/ppd/openprinting/Lexmark/Lexmark_C2400_Series.ppd", true},
      {"color-model", "postscript-hp:0/ppd/hplip/HP/hp-color_laserjet_4700-ps.ppd", true},
      {"monochrome", "postscript-hp:0/ppd/hplip/HP/hp-laserjet_1320-ps.ppd", false},
      {"raw", "", false},
  };
  return kDrivers;
}

// The capabilities without the key "color", as text.
std::string WithoutColour(json::Object caps) {
  // Taken by value, so erasing "color" leaves the caller's object untouched.
  caps.erase("color");
  return json::Encode(caps);
}

TEST_F(RealCups, ColourIsReportedExactlyForColourDrivers) {
  // Where the packages put their driver programs.
  const std::string driver_dir = "/usr/lib/cups/driver/";
  for (const char* program : {"openprinting-ppds", "postscript-hp"}) {
    // Without the driver programs this test cannot run: under CI that is a failure, elsewhere a
    // skip.
    if (access((driver_dir + program).c_str(), X_OK) != 0) {
      if (test::PrivateCups::UnderCI()) FAIL() << driver_dir << program << " is missing; run scripts/setup.sh";
      GTEST_SKIP() << driver_dir << program << " is missing; run scripts/setup.sh";
    }
  }

  // Each driver program unpacks its description slowly: all of them at once.
  std::vector<std::unique_ptr<test::Subprocess>> fetches;
  // `fetches` runs parallel to RealDrivers() by index; the raw entry gets nullptr so later indexes
  // still line up.
  for (const auto& d : RealDrivers()) {
    if (d.uri.empty()) {
      fetches.push_back(nullptr);
      continue;
    }
    fetches.push_back(std::make_unique<test::Subprocess>(
        std::vector<std::string>{driver_dir + d.uri.substr(0, d.uri.find(':')), "cat", d.uri}));
  }
  const std::string server = test::PrivateCups::Get().Server();
  // The process id keeps these queue names apart from those of other test processes using the same
  // cupsd.
  const std::string suffix = "-" + std::to_string(getpid());
  std::vector<std::string> queues;
  // Removes every queue added so far, even when an ASSERT below returns early. A queue is pushed
  // only after lpadmin succeeds.
  Defer remove([&] {
    for (const auto& q : queues) test::RunProgram({"lpadmin", "-h", server, "-x", q});
  });
  for (size_t i = 0; i < RealDrivers().size(); ++i) {
    const DriverCase& d = RealDrivers()[i];
    const std::string queue = "colour-" + d.name + suffix;
    std::vector<std::string> add = {"lpadmin", "-h", server, "-p", queue, "-E", "-v", "file:///dev/null"};
    if (fetches[i] != nullptr) {
      // All fetches were started above, so these waits overlap instead of adding up.
      test::Finished ppd = fetches[i]->Wait(std::chrono::minutes(5));
      ASSERT_EQ(ppd.exit_status, 0) << d.uri << ": " << ppd.err;
      std::string path = doc_ / (d.name + ".ppd");
      std::ofstream(path) << ppd.out;
      add.insert(add.end(), {"-P", path});
    }
    test::Finished added = test::RunProgram(add);
    ASSERT_EQ(added.exit_status, 0) << d.name << ": " << added.err;
    queues.push_back(queue);
  }

  // One listing covers all the new queues; colour there may come from the printer-type bits as
  // well as from the options.
  auto listed = spooler_->ListPrinters(Context::Background());
  ASSERT_THAT(listed, test::IsOk());
  // The same queues read by the option rule alone, the printer-type run failing.
  CupsSpooler options_only([](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    if (name == "lpoptions" && args.size() == 2) return CommandOutput{"", Error::New("lpoptions -p: withheld")};
    return RunCommand(ctx, name, args);
  });
  for (size_t i = 0; i < RealDrivers().size(); ++i) {
    const DriverCase& d = RealDrivers()[i];
    SCOPED_TRACE(d.name);
    auto found = std::find_if(listed.value().begin(), listed.value().end(),
                              [&](const DiscoveredPrinter& p) { return p.system_name == queues[i]; });
    ASSERT_NE(found, listed.value().end());
    ASSERT_TRUE(found->capabilities.has_value());
    EXPECT_EQ(found->capabilities->at("color"), json::Value(d.colour));

    auto by_options = options_only.Capabilities(Context::Background(), queues[i]);
    ASSERT_THAT(by_options, test::IsOk());
    // Apart from "color", reading with and without the printer type must agree for these drivers.
    EXPECT_EQ(WithoutColour(*found->capabilities), WithoutColour(by_options.value()));
  }
}

// The capabilities of a queue are read again once its driver is replaced, and
// only then; a restarted spooler keeps them through its cache file.
TEST_F(RealCups, CapabilitiesAreProbedAgainWhenTheDriverIsReplaced) {
  const std::string server = test::PrivateCups::Get().Server();
  const std::string queue = "cached-" + std::to_string(getpid());
  Defer remove([&] { test::RunProgram({"lpadmin", "-h", server, "-x", queue}); });
  // A driver description kept in the private cupsd's folder; its InputSlot entries are edited
  // below.
  const std::string fancy = test::PrivateCups::Get().Dir() + "/fancy.ppd";
  test::Finished added =
      test::RunProgram({"lpadmin", "-h", server, "-p", queue, "-E", "-v", "file:///dev/null", "-P", fancy});
  ASSERT_EQ(added.exit_status, 0) << added.err;

  // The tools name the scheduler's driver files from its folder.
  const char* root = getenv("CUPS_SERVERROOT");
  // Saved so the Defer below can put the variable back, or unset it, when the test ends. setenv
  // changes it for the whole process.
  const std::optional<std::string> saved_root = root ? std::optional<std::string>(root) : std::nullopt;
  setenv("CUPS_SERVERROOT", (test::PrivateCups::Get().Dir() + "/etc").c_str(), 1);
  Defer restore([&] {
    if (saved_root) {
      setenv("CUPS_SERVERROOT", saved_root->c_str(), 1);
    } else {
      unsetenv("CUPS_SERVERROOT");
    }
  });

  // The runner may be called from several probe threads at once, so `probed` is only touched under
  // this lock.
  Mutex mu;
  std::vector<std::string> probed;
  // Each call makes a new spooler sharing one cache file, so a second spooler acts as a restarted
  // agent.
  auto spooler = [&] {
    return std::make_shared<CupsSpooler>(
        [&](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
          // Records only this queue's option listing, `-p QUEUE -l`; probes of the other queues in
          // the private cupsd are ignored.
          if (name == "lpoptions" && args.size() == 3 && args[1] == queue) {
            MutexLock lock(mu);
            probed.push_back(Join(args, " "));
          }
          return RunCommand(ctx, name, args);
        },
        SpoolerSettings{.capability_cache = doc_ / "cache/capabilities.json"});
  };
  // The queue's capabilities from one listing, and whether it was probed for them.
  auto list = [&](CupsSpooler& s) -> std::pair<std::string, bool> {
    {
      MutexLock lock(mu);
      // Cleared before each listing so the answer counts that listing's probes only.
      probed.clear();
    }
    auto got = s.ListPrinters(Context::Background());
    EXPECT_THAT(got, test::IsOk());
    std::string caps = "not listed";
    // When the listing fails, an empty vector is walked and the result stays "not listed".
    for (const auto& p : got.ok() ? *got : std::vector<DiscoveredPrinter>{}) {
      if (p.system_name == queue) caps = p.capabilities ? json::Encode(*p.capabilities) : "absent";
    }
    MutexLock lock(mu);
    // True only when this queue was probed exactly once; a second probe in one listing would also
    // read as false.
    return {caps, probed == std::vector<std::string>{"-p " + queue + " -l"}};
  };

  auto first = spooler();
  auto [listed, was_probed] = list(*first);
  EXPECT_TRUE(was_probed);
  EXPECT_NE(listed.find(R"("trays":["Auto","Tray1","Tray2","Manual"])"), std::string::npos) << listed;
  // A second listing with the driver unchanged must give the same capabilities without running the
  // option listing again.
  EXPECT_EQ(list(*first), std::make_pair(listed, false));

  auto ppd = ReadFile(fancy);
  ASSERT_THAT(ppd, test::IsOk());
  const std::string tray2 = "*InputSlot Tray2/Tray 2: \"<</ManualFeed false/MediaPosition 1>>setpagedevice\"\n";
  // Checked first: if the line were missing, find would return npos and the insert below would go
  // to a wrong place.
  ASSERT_NE(ppd->find(tray2), std::string::npos);
  std::string more_trays = *ppd;
  // Tray3 goes right after Tray2, so the expected tray list below is Auto, Tray1, Tray2, Tray3,
  // Manual.
  more_trays.insert(more_trays.find(tray2) + tray2.size(),
                    "*InputSlot Tray3/Tray 3: \"<</ManualFeed false/MediaPosition 2>>setpagedevice\"\n");
  std::ofstream(doc_ / "more-trays.ppd") << more_trays;
  // Replacing the description with lpadmin -P is what must trigger a new probe.
  test::Finished replaced = test::RunProgram({"lpadmin", "-h", server, "-p", queue, "-P", doc_ / "more-trays.ppd"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;

  auto [relisted, reprobed] = list(*first);
  EXPECT_TRUE(reprobed);
  EXPECT_NE(relisted.find(R"("trays":["Auto","Tray1","Tray2","Tray3","Manual"])"), std::string::npos) << relisted;
  // A fresh spooler loads the cache file written by `first` and keeps the new capabilities without
  // probing.
  EXPECT_EQ(list(*spooler()), std::make_pair(relisted, false));
}

TEST_F(RealCups, SubmitReturnsAHandleAndTheJobCompletes) {
  auto job = Job("instant");
  job.copies = 2;
  auto h = spooler_->Submit(Context::Background(), job);
  ASSERT_THAT(h, test::IsOk());
  // Handles are the queue name, '-', then the job number; later tests take the number after the
  // last '-'.
  EXPECT_TRUE(h.value().starts_with("instant-")) << h.value();
  auto seen = WaitFor(h.value(), SpoolStatus::kCompleted, 30s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), SpoolStatus::kCompleted);
}

TEST_F(RealCups, StatusWalksQueuedPrintingCompleted) {
  // The first job keeps the slow printer busy, so the second is seen waiting.
  auto first = spooler_->Submit(Context::Background(), Job("slow"));
  // Sent right after the first job, so it has to wait behind it on the slow printer.
  auto second = spooler_->Submit(Context::Background(), Job("slow"));
  ASSERT_THAT(first, test::IsOk());
  ASSERT_THAT(second, test::IsOk());
  auto seen = WaitFor(second.value(), SpoolStatus::kCompleted, 90s);
  // The exact order is expected because the second job waits while the first prints.
  EXPECT_EQ(seen, (std::vector<SpoolStatus>{SpoolStatus::kQueued, SpoolStatus::kPrinting, SpoolStatus::kCompleted}));
  EXPECT_EQ(spooler_->Status(Context::Background(), first.value()).value(), SpoolStatus::kCompleted);
}

TEST_F(RealCups, CancelRemovesALiveJobAndFailsForAFinishedOne) {
  auto held = spooler_->Submit(Context::Background(), Job("paused"));
  ASSERT_THAT(held, test::IsOk());
  // The paused queue holds the job, so it stays queued until cancelled.
  EXPECT_EQ(spooler_->Status(Context::Background(), held.value()).value(), SpoolStatus::kQueued);
  Error err = spooler_->Cancel(Context::Background(), held.value());
  EXPECT_THAT(err, test::IsOk());
  // A cancelled job is reported as completed.
  EXPECT_EQ(spooler_->Status(Context::Background(), held.value()).value(), SpoolStatus::kCompleted);

  auto done = spooler_->Submit(Context::Background(), Job("instant"));
  ASSERT_THAT(done, test::IsOk());
  ASSERT_EQ(WaitFor(done.value(), SpoolStatus::kCompleted, 30s).back(), SpoolStatus::kCompleted);
  // rfind, so queue names that themselves contain '-' still give the right job number.
  std::string id = done.value().substr(done.value().rfind('-') + 1);
  // The error text is the command line, the exit status and the tool's own message, joined as
  // shown.
  EXPECT_EQ(spooler_->Cancel(Context::Background(), done.value()).text(),
            "cancel " + done.value() + ": exit status 1: cancel: cancel-job failed: Job #" + id +
                " is already completed - can't cancel.");
}

TEST_F(RealCups, SubmitToAnUnknownPrinterFailsWithTheRunnersError) {
  auto job = Job("no-such-queue");
  auto got = spooler_->Submit(Context::Background(), job);
  // The command line in the error lists the arguments joined by spaces, the document path
  // included.
  EXPECT_EQ(got.error().text(), "lp -d no-such-queue -t spooler test -o raw -- " + job.path +
                                    ": exit status 1: lp: Error - The printer or class does not exist.");
  // Besides the text, the error carries the exit status as an ExitDetail.
  ASSERT_NE(got.error().As<ExitDetail>(), nullptr);
  EXPECT_EQ(got.error().As<ExitDetail>()->exit_status, 1);
}

// Queues whose names are not plain ASCII, made for the test and removed after:
// lpstat -o percent-encodes such names in job ids while lp and lpstat -p do
// not. Each queue holds a job for a few seconds once enabled, so the job is
// seen printing.
class UnusualQueueNames : public RealCups {
 protected:
  // Runs a CUPS administration tool against the private cupsd.
  void Admin(const std::string& tool, std::vector<std::string> args) {
    // Every admin tool is aimed at the private cupsd with -h.
    args.insert(args.begin(), {tool, "-h", test::PrivateCups::Get().Server()});
    test::Finished done = test::RunProgram(args);
    ASSERT_EQ(done.exit_status, 0) << tool << ": " << done.out << done.err;
  }

  void TearDown() override {
    // Removes every queue the test made, even after a failed assertion.
    for (const auto& name : made_) test::RunProgram({"lpadmin", "-h", test::PrivateCups::Get().Server(), "-x", name});
  }

  // A stopped queue that accepts jobs and holds them until enabled.
  void MakeStoppedQueue(const std::string& name) {
    // Removes any leftover queue of that name first; this result is not checked because it is only
    // cleanup. The name is recorded before creation so TearDown removes even a half-made queue.
    test::RunProgram({"lpadmin", "-h", test::PrivateCups::Get().Server(), "-x", name});
    made_.push_back(name);
    ASSERT_NO_FATAL_FAILURE(Admin("lpadmin", {"-p", name, "-E", "-v", "sleepy:/2"}));
    // Disabled after creation: the queue still accepts jobs but holds them.
    ASSERT_NO_FATAL_FAILURE(Admin("cupsdisable", {name}));
  }

  std::vector<std::string> made_;
};

TEST_F(UnusualQueueNames, HeldJobsAreQueuedThenPrintThenComplete) {
  // Two names outside ASCII and one that already contains '%', each run through the whole path
  // from submit to completion.
  for (const std::string name : {"Büro", "печать", "a%b"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(MakeStoppedQueue(name));
    auto handle = spooler_->Submit(Context::Background(), Job(name));
    ASSERT_THAT(handle, test::IsOk());
    EXPECT_TRUE(handle.value().starts_with(name + "-")) << handle.value();
    // Still held, because the queue is disabled.
    EXPECT_THAT(spooler_->Status(Context::Background(), handle.value()), test::IsOkAndHolds(SpoolStatus::kQueued));

    ASSERT_NO_FATAL_FAILURE(Admin("cupsenable", {name}));
    auto seen = WaitFor(handle.value(), SpoolStatus::kCompleted, 60s);
    // The queue's backend keeps each job for a while, so polling must catch it printing.
    EXPECT_THAT(seen, ::testing::Contains(SpoolStatus::kPrinting));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), SpoolStatus::kCompleted);
  }
}

// The values of attribute `name` in a job's control file (binary IPP: tag,
// name length, name, value length, value; further values have no name).
std::vector<std::string> JobAttribute(const std::string& control, const std::string& name) {
  std::vector<std::string> values;
  std::string key;
  // The key is the two-byte big-endian name length followed by the name, so "media" is searched as
  // 0x00 0x05 "media".
  key += static_cast<char>(name.size() >> 8);
  key += static_cast<char>(name.size() & 0xff);
  key += name;
  size_t at = control.find(key);
  if (at == std::string::npos) return values;
  size_t pos = at + key.size();
  for (;;) {
    if (pos + 2 > control.size()) break;
    // Two-byte big-endian value length; for example 0x00 0x02 followed by "A4" gives the value
    // "A4".
    size_t len = (static_cast<unsigned char>(control[pos]) << 8) | static_cast<unsigned char>(control[pos + 1]);
    values.push_back(control.substr(pos + 2, len));
    pos += 2 + len;
    // Another value of the same attribute: a tag, then a zero name length.
    if (pos + 3 > control.size() || control[pos + 1] != 0 || control[pos + 2] != 0) break;
    pos += 3;
  }
  return values;
}

TEST_F(RealCups, OptionValuesWithBlanksAndQuotesReachCupsAsOneOption) {
  // If the value were split at blanks, it would become the separate options job-hold-until and
  // evil, which the checks below rule out.
  const std::string tray = "Tray 1 job-hold-until=indefinite evil=1";
  const std::string media = "Glossy \"Photo\" 'x' \\y";
  auto held = spooler_->Submit(Context::Background(),
                               Job("paused", json::Object{{"tray", tray}, {"media", media}, {"paper", "A4"}}));
  ASSERT_THAT(held, test::IsOk());
  // Cancelled at the end so the held job does not stay in the paused queue.
  Defer cancel([&] { (void)spooler_->Cancel(Context::Background(), held.value()); });

  char name[32];
  // The control file is "c" plus the job number padded to five digits; job 42 gives
  // "/spool/c00042".
  snprintf(name, sizeof name, "/spool/c%05d", std::stoi(held.value().substr(held.value().rfind('-') + 1)));
  auto control = ReadFile(test::PrivateCups::Get().Dir() + name);
  ASSERT_THAT(control, test::IsOk());
  // The job options tray, media and paper reach the control file as InputSlot, MediaType and
  // media.
  EXPECT_EQ(JobAttribute(control.value(), "InputSlot"), std::vector<std::string>{tray});
  EXPECT_EQ(JobAttribute(control.value(), "MediaType"), std::vector<std::string>{media});
  EXPECT_EQ(JobAttribute(control.value(), "media"), std::vector<std::string>{"A4"});
  EXPECT_TRUE(JobAttribute(control.value(), "evil").empty());
  // Still the default, showing that the text inside the tray value never became a job option.
  EXPECT_EQ(JobAttribute(control.value(), "job-hold-until"), std::vector<std::string>{"no-hold"});
}

TEST_F(RealCups, CancelledContextKillsARunningTool) {
  // lp blocks opening a FIFO that nobody writes.
  std::string fifo = doc_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto job = Job("paused");
  job.path = fifo;
  // The context ends after 300 ms; the spooler must then kill lp instead of waiting on it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = spooler_->Submit(ctx, job);
  cancel();
  // Generous bound: killing the tool may take longer than the timeout, but it must not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // A run killed by a signal fails as "signal: killed" with lp's empty output appended.
  EXPECT_EQ(got.error().text(), "lp -d paused -t spooler test -o raw -- " + fifo + ": signal: killed: ");
}

}  // namespace
}  // namespace qv::cups
