// The systemd units restart `qvagent run` after a crash only: each way the
// process can end is produced for real, against the development service, and
// judged by the unit's own Restart= and RestartPreventExitStatus= lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "devservice/devservice.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What a unit's [Service] group says about restarts.
struct RestartRules {
  // Without a Restart= line under [Service], this stays "no", which Restarts treats as never
  // restarting.
  std::string restart = "no";
  // Words of RestartPreventExitStatus= that start with a digit, read as exit statuses.
  std::set<int> prevent_statuses;
  // The other words of that line, as signal numbers.
  std::set<int> prevent_signals;
};

int SignalNumber(std::string_view name) {
  // Accepts a name with or without the SIG prefix, so "SIGTERM" and "TERM" give the same number.
  // Numbering starts at 1, so the 0 returned for an unknown name matches no signal.
  for (int sig = 1; sig < NSIG; ++sig) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr && (name == std::string("SIG") + abbrev || name == abbrev)) return sig;
  }
  ADD_FAILURE() << "unknown signal " << name;
  return 0;
}

// Only key=value lines under [Service] count, and a later Restart= replaces an earlier one.
// RestartPreventExitStatus= lines add to the sets. An unreadable file fails the test and leaves
// the defaults.
RestartRules ReadRules(const std::string& unit_path) {
  std::ifstream in(unit_path);
  EXPECT_TRUE(in.good()) << unit_path;
  RestartRules rules;
  std::string group, line;
  while (std::getline(in, line)) {
    std::string_view l = TrimWhitespace(line);
    if (l.empty() || l.starts_with('#')) continue;
    if (l.starts_with('[')) {
      group = std::string(l);
      continue;
    }
    size_t eq = l.find('=');
    if (group != "[Service]" || eq == std::string_view::npos) continue;
    std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
    if (key == "Restart") rules.restart = std::string(value);
    if (key != "RestartPreventExitStatus") continue;
    // Both sets are cleared and the restart mode is kept. With "=1" then "=" then "=2", only
    // status 2 remains.
    if (value.empty()) rules = {.restart = rules.restart};  // an empty assignment resets the list
    std::istringstream words{std::string(value)};
    for (std::string word; words >> word;) {
      // In "2 SIGTERM", the 2 becomes an exit status and SIGTERM a signal.
      if (std::isdigit(static_cast<unsigned char>(word[0]))) {
        rules.prevent_statuses.insert(std::stoi(word));
      } else {
        rules.prevent_signals.insert(SignalNumber(word));
      }
    }
  }
  return rules;
}

// systemd's decision for Restart=no, on-failure or always.
bool Restarts(const RestartRules& rules, const test::Finished& end) {
  // A negative exit status means the process ended by a signal. The prevent lists are checked
  // first, so they override even Restart=always.
  bool by_signal = end.exit_status < 0;
  if (by_signal ? rules.prevent_signals.contains(end.signal) : rules.prevent_statuses.contains(end.exit_status)) {
    return false;
  }
  if (rules.restart == "always") return true;
  if (rules.restart != "on-failure") return false;
  // The signals systemd counts as a clean end.
  static const std::set<int> kClean = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
  // SIGABRT or SIGKILL restarts, and so does exit status 2 unless it is in the prevent list. Exit
  // 0 or SIGTERM does not.
  return by_signal ? !kClean.contains(end.signal) : end.exit_status != 0;
}

void WriteTool(const test::TempDir& bin, const std::string& name, const std::string& script) {
  // A shell stub made executable; with PATH holding only this folder, the agent runs the stubs
  // instead of the spooler's tools.
  std::ofstream(bin / name) << "#!/bin/sh\n" << script;
  chmod((bin / name).c_str(), 0755);
}

struct Unit {
  const char* name;
  const char* file;
};

// Lets gtest show the unit file name for the parameter in failure messages.
void PrintTo(const Unit& unit, std::ostream* os) { *os << unit.file; }

class ServiceRestartTest : public ::testing::TestWithParam<Unit> {
 protected:
  void SetUp() override {
    ASSERT_THAT(svc_.Start(), test::IsOk());
    token_ = svc_.AddDevice("dev-1");
    // The stub lpstat reports one idle printer, and lp and lpoptions succeed with no output.
    WriteTool(bin_, "lpstat", "printf 'printer Office is idle.  enabled since Wed 16 Dec 2026 10:00:00\\n'\n");
    WriteTool(bin_, "lp", "exit 0\n");
    WriteTool(bin_, "lpoptions", "exit 0\n");
  }

  void WriteConfig() {
    // Written again for each case, because the "not enrolled" case deletes the file.
    std::ofstream(dir_ / "agent.json") << R"({"server_url":")" << svc_.BaseURL() << R"(","device_token":")" << token_
                                       << R"(","device_id":"dev-1"})";
  }

  std::unique_ptr<test::Subprocess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QVAGENT_BIN, "run", "-config", dir_ / "agent.json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test::Subprocess>(
        argv, std::map<std::string, std::optional<std::string>>{{"PATH", bin_.Path()}, {"HOME", dir_.Path()}});
  }

  // Runs the agent until it is connected, then `act` ends it.
  test::Finished ConnectedThen(const std::function<void(test::Subprocess&)>& act) {
    WriteConfig();
    // Cases share svc_, so the wait needs one connection more than before this start, not just any
    // connection.
    int before = svc_.Connections();
    auto p = Start();
    // An EXPECT rather than an ASSERT: on timeout, the case still acts and collects the exit, with
    // the agent's stderr in the message.
    EXPECT_TRUE(svc_.WaitConnected(20s, before + 1)) << p->Err();
    act(*p);
    return p->Wait(20s);
  }

  devservice::DevService svc_;
  std::string token_;
  test::TempDir dir_, bin_;
};

TEST_P(ServiceRestartTest, OnlyACrashIsRestarted) {
  std::string unit = std::string(QV_UNIT_DIR) + "/" + GetParam().file;
  RestartRules rules = ReadRules(unit);
  struct Case {
    const char* name;
    std::function<test::Finished()> end;
    bool restarted;
  };
  // Each case pairs a way the agent ends with whether the unit must restart it; only the abort and
  // the kill expect a restart.
  Case cases[] = {
      {"stopped by systemctl stop (SIGTERM)",
       [&] { return ConnectedThen([](test::Subprocess& p) { p.Signal(SIGTERM); }); }, false},
      {"device revoked", [&] { return ConnectedThen([&](test::Subprocess&) { svc_.Close(4001); }); }, false},
      {"another agent took the device", [&] { return ConnectedThen([&](test::Subprocess&) { svc_.Close(4000); }); },
       false},
      {"not enrolled (no configuration)",
       [&] {
         std::remove((dir_ / "agent.json").c_str());
         // With no configuration, the agent must end by itself within 20s.
         return Start()->Wait(20s);
       },
       false},
      {"bad option", [&] { return Start({"-no-such-option"})->Wait(20s); }, false},
      {"crashed (abort)", [&] { return ConnectedThen([](test::Subprocess& p) { p.Signal(SIGABRT); }); }, true},
      {"killed (out of memory)", [&] { return ConnectedThen([](test::Subprocess& p) { p.Signal(SIGKILL); }); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run one after another against the same service and folders.
    test::Finished end = c.end();
    EXPECT_EQ(Restarts(rules, end), c.restarted)
        << unit << ": exit status " << end.exit_status << ", signal " << end.signal << "\n"
        << end.err;
  }
}

// Runs every case against both the user unit and the system unit, naming each test by Unit::name.
INSTANTIATE_TEST_SUITE_P(Units, ServiceRestartTest,
                         testing::Values(Unit{"User", "qvagent.service"}, Unit{"System", "qvagent-server.service"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv
