// The printer sync through the CUPS spooler, with stand-in CUPS tools first on
// the search path, against the development service; in-process and as
// `qvagent run`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "agent/agent.h"
#include "base/file.h"
#include "base/strings.h"
#include "cups/cups_spooler.h"
#include "devservice/devservice.h"
#include "testing/agent_support.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::IsOk;

constexpr char kOfficeWithCaps[] =
    R"({"system_name":"Office","state":"online","capabilities":{"collate":true,"color":false,"copies_max":999,)"
    R"("custom_paper_size":false,"duplex":true}})";
constexpr char kLabWithCaps[] =
    R"({"system_name":"Lab","state":"online","capabilities":{"collate":true,"color":false,"copies_max":999,)"
    R"("custom_paper_size":false,"duplex":true}})";
constexpr char kLabWithoutCaps[] = R"({"system_name":"Lab","state":"online"})";

// Two queues, Office and Lab. `lpoptions` for Lab hangs while the file
// "hang" exists in the tools' folder.
class HungToolSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(svc_.Start(), IsOk());
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (bin_.Path() + ":" + saved_path_).c_str(), 1);
    Tool("lpstat",
         "printf 'printer Office is idle.  enabled since Wed 16 Dec 2026 10:00:00\\n'\n"
         "printf 'printer Lab is idle.  enabled since Wed 16 Dec 2026 10:00:00\\n'\n");
    Tool("lp", "exit 0\n");
    // With "-p Lab" the second argument is Lab, so while the hang file exists only Lab's probe
    // sleeps 600 seconds, far past any tool timeout the tests set; calls ending in -l print a
    // duplex option, all others print one option line.
    Tool("lpoptions", "if [ \"$2\" = Lab ] && [ -e '" + (bin_ / "hang") +
                          "' ]; then exec sleep 600; fi\n"
                          "case \"$*\" in\n"
                          "  *-l) echo 'Duplex/2-Sided Printing: *None DuplexNoTumble' ;;\n"
                          "  *) echo 'printer-type=4' ;;\n"
                          "esac\n");
    log_ = std::make_shared<test::LogCapture>();
  }
  void TearDown() override {
    // Stop reads the future, which leaves it invalid, so a test that already stopped the agent is
    // not stopped twice.
    if (run_.valid()) (void)Stop();
    setenv("PATH", saved_path_.c_str(), 1);
  }

  void Tool(const std::string& name, const std::string& script) {
    std::ofstream(bin_ / name) << "#!/bin/sh\n" << script;
    chmod((bin_ / name).c_str(), 0755);
  }
  void Hang(bool hang) {
    if (hang) {
      // Only the file's existence matters to the lpoptions script, so it is left empty.
      std::ofstream(bin_ / "hang") << "";
    } else {
      unlink((bin_ / "hang").c_str());
    }
  }

  // Runs an agent over the CUPS spooler whose tools get `tool_timeout` each.
  void StartAgent(Duration tool_timeout, Duration sync_interval) {
    auto spooler = std::make_shared<cups::CupsSpooler>(
        cups::RunCommand, cups::SpoolerSettings{.tool_timeout = tool_timeout, .logger = Logger(log_)});
    AgentSettings settings;
    settings.sync_interval = sync_interval;
    agent_ = Agent::Create(std::make_shared<api::Client>(svc_.BaseURL(), svc_.AddDevice("dev-1"), "v0.1.10"), spooler,
                           Logger(log_), settings);
    // The lambda holds its own copies of the agent pointer and the context, not references to
    // fixture members.
    run_ = std::async(std::launch::async, [agent = agent_, ctx = cancel_.first] { return agent->Run(ctx); });
  }
  // Cancels the run; what Run returned.
  Error Stop() {
    cancel_.second();
    return run_.get();
  }

  bool PostedLab(const std::string& lab) {
    // This is an exact byte comparison: Office, with capabilities, must come first, and the
    // capability keys must be in sorted order.
    return svc_.LastPrinters() == std::string(R"({"printers":[)") + kOfficeWithCaps + "," + lab + "]}";
  }

  devservice::DevService svc_;
  test::TempDir bin_;
  std::string saved_path_;
  std::shared_ptr<test::LogCapture> log_;
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background());
  std::shared_ptr<Agent> agent_;
  std::future<Error> run_;
};

TEST_F(HungToolSync, FirstSyncWithAHungProbeStillConnects) {
  Hang(true);
  // A one-hour interval leaves only the initial sync inside the test, and the one-second timeout
  // ends Lab's hung probe quickly. Lab is then posted without capabilities, one warning is logged,
  // and the initial sync is not reported as failed.
  StartAgent(1s, 1h);
  ASSERT_TRUE(svc_.WaitConnected(30s));
  EXPECT_TRUE(PostedLab(kLabWithoutCaps)) << svc_.LastPrinters().value_or("none");
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"CUPS tool ran out of time\"", "tool=lpoptions printer=Lab"}), 1)
      << Join(log_->Lines(), "");
  EXPECT_EQ(log_->Count({"initial sync failed"}), 0);
  EXPECT_THAT(Stop(), IsOk());
}

TEST_F(HungToolSync, AHungPeriodicSyncIsReportedAndLaterSyncsGoOn) {
  // A 300 ms interval gives repeated syncs: capabilities appear first, vanish while the probe
  // hangs, and return once the hang file is removed, so one timed-out sync does not stop the later
  // ones.
  StartAgent(1s, 300ms);
  ASSERT_TRUE(svc_.WaitConnected(30s));
  ASSERT_TRUE(Eventually([&] { return PostedLab(kLabWithCaps); }, 30s)) << svc_.LastPrinters().value_or("none");

  Hang(true);
  ASSERT_TRUE(log_->WaitFor({"level=WARN", "msg=\"CUPS tool ran out of time\"", "tool=lpoptions printer=Lab"}, 30s));
  EXPECT_TRUE(Eventually([&] { return PostedLab(kLabWithoutCaps); }, 30s)) << svc_.LastPrinters().value_or("none");

  Hang(false);
  EXPECT_TRUE(Eventually([&] { return PostedLab(kLabWithCaps); }, 30s)) << svc_.LastPrinters().value_or("none");
  EXPECT_THAT(Stop(), IsOk());
}

// `qvagent run` as a process: the capabilities it probed are kept in the
// user's cache folder, and a restart reads them there instead of probing.
TEST(QvagentCapabilityCache, ARestartReadsTheCacheInsteadOfProbing) {
  devservice::DevService svc;
  ASSERT_THAT(svc.Start(), IsOk());
  test::TempDir bin, root, home, cache, config;
  // lpstat's Interface line points at this PPD, and CUPS_SERVERROOT is set to the same root.
  mkdir((root / "ppd").c_str(), 0755);
  std::ofstream(root / "ppd/Office.ppd") << "*PPD-Adobe: \"4.3\"\n";
  auto tool = [&](const std::string& name, const std::string& script) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << script;
    chmod((bin / name).c_str(), 0755);
  };
  tool("lpstat",
       "printf 'printer Office is idle.  enabled since Wed 16 Dec 2026 10:00:00\\n'\n"
       "printf '\\tInterface: " +
           root / "ppd/Office.ppd" + "\\n'\n");
  tool("lp", "exit 0\n");
  // Each lpoptions call appends its arguments to the calls file, so if the file is missing after a
  // run, nothing was probed.
  tool("lpoptions", "echo \"$*\" >> '" + bin / "calls" +
                        "'\n"
                        "case \"$*\" in *-l) echo 'Duplex/2-Sided Printing: *None DuplexNoTumble' ;;"
                        " *) echo 'printer-type=4' ;; esac\n");
  std::ofstream(config / "agent.json") << R"({"server_url":")" << svc.BaseURL() << R"(","device_token":")"
                                       << svc.AddDevice("dev-1") << R"(","device_id":"dev-1"})";
  const char* path = getenv("PATH");
  const std::map<std::string, std::optional<std::string>> env = {
      {"PATH", bin.Path() + ":" + (path ? path : "/usr/bin:/bin")},
      {"CUPS_SERVER", std::nullopt},
      {"CUPS_SERVERROOT", root.Path()},
      {"HOME", home.Path()},
      {"XDG_CACHE_HOME", cache.Path()},
  };
  const std::string posted = R"({"printers":[)" + std::string(kOfficeWithCaps) + "]}";

  // The cold pass fills the cache and the warm pass reuses it. The calls file and the service's
  // request log are cleared before each pass so that each pass is checked on its own.
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    unlink((bin / "calls").c_str());
    svc.ClearRequests();
    test::Subprocess agent({QVAGENT_BIN, "run", "-config", config / "agent.json"}, env);
    // In the warm pass the wait expects a count of two connections, which includes the cold run's
    // connection.
    ASSERT_TRUE(svc.WaitConnected(30s, warm ? 2 : 1)) << agent.Err();
    // The sync before the connection posted the printers.
    std::vector<std::string> bodies;
    for (const auto& r : svc.Requests()) {
      if (r.target == "/v1/agent/printers") bodies.push_back(r.body);
    }
    EXPECT_EQ(bodies, std::vector<std::string>{posted});
    auto calls = ReadFile(bin / "calls");
    if (warm) {
      // In the warm pass the calls file must never have been created; if it exists, the message
      // shows which probe ran.
      EXPECT_FALSE(calls.ok()) << "probed again: " << *calls;
    } else {
      // The cold pass probes once with -l and then once without, in that order, and must leave the
      // capability cache under XDG_CACHE_HOME.
      EXPECT_THAT(calls, test::IsOkAndHolds("-p Office -l\n-p Office\n"));
      EXPECT_THAT(ReadFile(cache / "quorvane/printer-capabilities.json"), IsOk());
    }
    agent.Signal(SIGTERM);
    // On SIGTERM the agent must exit with status 0 within 20 seconds.
    EXPECT_EQ(agent.Wait(20s).exit_status, 0);
  }
}

}  // namespace
}  // namespace qv::agent
