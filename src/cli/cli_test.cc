/*
 * Runs the built qvagent binary as a subprocess and checks its exit status, standard output and
 * standard error for the dispatcher and for the early failures of the run command. Each test
 * passes arguments and environment through RunProgram, so default paths, option parsing and error
 * wording are checked as a user meets them, with no service running.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/subprocess.h"

namespace qv::cli {
namespace {

using test::RunProgram;

// Must equal UsageText byte for byte; the tray line is present only in builds that define
// QV_HAVE_TRAY, the same condition the dispatcher uses.
const char kUsage[] =
    "usage:\n"
    "  qvagent enroll -token qve_...   enroll this machine (token from POST /v1/enrollment_tokens)\n"
    "  qvagent run                     connect and serve print jobs\n"
#ifdef QV_HAVE_TRAY
    "  qvagent tray                    desktop mode: agent loop + tray icon (Windows/macOS)\n"
#endif
    "  qvagent version\n";

TEST(Dispatcher, VersionUsageAndUnknownWords) {
  // Words after version are ignored; it prints only the version line and exits 0.
  auto v = RunProgram({QVAGENT_BIN, "version", "extra", "words"});
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_EQ(v.out, "qvagent v0.1.10\n");
  EXPECT_EQ(v.err, "");

  // No subcommand, a subcommand with the wrong case, -h and help all reach the usage branch:
  // status 2, usage on standard error, nothing on standard output.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{QVAGENT_BIN}, {QVAGENT_BIN, "Run"}, {QVAGENT_BIN, "-h"}, {QVAGENT_BIN, "help"}}) {
    auto r = RunProgram(argv);
    EXPECT_EQ(r.exit_status, 2) << argv.back();
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatcher, UsageColumnsLineUp) {
  std::string usage = kUsage;
  for (const char* cmd : {"enroll this", "connect and", "desktop mode"})
    EXPECT_EQ(usage.find(cmd) - usage.rfind('\n', usage.find(cmd)) - 1, 34u);
}

TEST(RunCommand, MissingConfigIsOneLineNamingThePath) {
  auto r = RunProgram({QVAGENT_BIN, "run", "-config", "/missing/agent.json"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "qvagent: load config (run 'qvagent enroll' first): open /missing/agent.json: no such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(RunCommand, IncompleteConfigAndDefaultPath) {
  test::TempDir home;
  std::ofstream(home / "agent.json") << "{\"server_url\":\"http://x\"}";
  auto r = RunProgram({QVAGENT_BIN, "run", "--config=" + (home / "agent.json")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "qvagent: load config (run 'qvagent enroll' first): " + (home / "agent.json") +
                       " is missing server_url or device_token; re-enroll\n");

  // XDG_CONFIG_HOME is unset so the default config path is derived from HOME alone, and the open
  // error names that derived path.
  auto d = RunProgram({QVAGENT_BIN, "run"}, {{"HOME", home.Path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(d.exit_status, 1);
#ifdef __APPLE__
  std::string want = home.path() + "/Library/Application Support/quorvane/agent.json";
#else
  std::string want = home.Path() + "/.config/quorvane/agent.json";
#endif
  EXPECT_NE(d.err.find("open " + want + ": no such file or directory"), std::string::npos) << d.err;

  // With an empty HOME no default path resolves, so the -config default is empty and the open
  // error shows an empty file name.
  auto none = RunProgram({QVAGENT_BIN, "run"}, {{"HOME", ""}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(none.err, "qvagent: load config (run 'qvagent enroll' first): open : no such file or directory\n");
}

TEST(RunCommand, MissingCupsToolsStopTheStart) {
  test::TempDir dir;
  std::ofstream(dir / "agent.json") << R"({"server_url":"http://127.0.0.1:9","device_token":"t","device_id":"d"})";
  test::TempDir bin;
  // PATH holds only an empty folder, so neither CUPS tool is found; lpstat is checked before lp.
  auto r = RunProgram({QVAGENT_BIN, "run", "-config", dir / "agent.json"}, {{"PATH", bin.Path()}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "qvagent: lpstat not found; the agent needs CUPS installed\n");
  EXPECT_EQ(r.out, "");

  // A stub lpstat that exits at once moves the failure on to the next tool, lp.
  std::ofstream(bin / "lpstat") << "#!/bin/sh\n";
  chmod((bin / "lpstat").c_str(), 0755);
  auto lp = RunProgram({QVAGENT_BIN, "run", "-config", dir / "agent.json"}, {{"PATH", bin.Path()}});
  EXPECT_EQ(lp.exit_status, 1);
  EXPECT_EQ(lp.err, "qvagent: lp not found; the agent needs CUPS installed\n");
}

TEST(RunCommand, OptionErrorsAndHelp) {
  auto bad = RunProgram({QVAGENT_BIN, "run", "-bogus"});
  EXPECT_EQ(bad.exit_status, 2);
  // An undefined option gives status 2, the parser's message and the option summary on standard
  // error, and no "qvagent:" line.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -bogus");
  EXPECT_NE(bad.err.find("Usage of run:\n  -config string\n    \tpath to the agent config file"), std::string::npos);

  auto help = RunProgram({QVAGENT_BIN, "run", "-h"});
  // -h is a help request: status 0, with the summary still on standard error.
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err.substr(0, 14), "Usage of run:\n");

  auto missing = RunProgram({QVAGENT_BIN, "enroll", "-token"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')), "flag needs an argument: -token");
}

}  // namespace
}  // namespace qv::cli
