/*
 * Table tests for FlagSet, run against one set of three options. They check which argument forms
 * are accepted and where parsing stops, the exact summary text, and the outcome, first message
 * line and exit status for help requests and malformed input.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Members are initialised in declaration order, so fs exists before the three registrations use
// it.
struct Set {
  FlagSet fs{"enroll"};
  std::string* token = fs.String("token", "", "single-use enrollment token (qve_...)");
  std::string* config = fs.String("config", "/home/u/.config/quorvane/agent.json", "path to the agent config file");
  bool* autostart = fs.Bool("autostart", false, "launched at login");
};

// Notable rows: "-token=" sets an empty value. A boolean never takes the next argument, so "extra"
// stops parsing and the later "-token x" stays in the remainder. "--" is consumed, and a lone "-"
// is positional.
TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string token, config;
    bool autostart;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "/home/u/.config/quorvane/agent.json", false, {}},
      {{"-token", "qve_1"}, "qve_1", "/home/u/.config/quorvane/agent.json", false, {}},
      {{"--token=qve_2", "-config=/c.json"}, "qve_2", "/c.json", false, {}},
      {{"-token="}, "", "/home/u/.config/quorvane/agent.json", false, {}},
      {{"-token", "-config"}, "-config", "/home/u/.config/quorvane/agent.json", false, {}},
      {{"-autostart", "extra", "-token", "x"},
       "",
       "/home/u/.config/quorvane/agent.json",
       true,
       {"extra", "-token", "x"}},
      {{"-autostart=false", "--", "-token"}, "", "/home/u/.config/quorvane/agent.json", false, {"-token"}},
      {{"-autostart=T", "-"}, "", "/home/u/.config/quorvane/agent.json", true, {"-"}},
      {{"-token", " spaced "}, " spaced ", "/home/u/.config/quorvane/agent.json", false, {}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Set, so values from one parse never carry into the next.
    Set s;
    auto r = s.fs.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.message;
    EXPECT_EQ(*s.token, c.token);
    EXPECT_EQ(*s.config, c.config);
    EXPECT_EQ(*s.autostart, c.autostart);
    EXPECT_EQ(s.fs.Args(), c.rest);
  }
}

// Booleans get no type word and show no false default; the empty token default is not shown, and
// entries come out sorted by name.
TEST(Flags, SummaryListsOptionsSortedWithDefaults) {
  Set s;
  EXPECT_EQ(s.fs.Usage(),
            "Usage of enroll:\n"
            "  -autostart\n    \tlaunched at login\n"
            "  -config string\n    \tpath to the agent config file (default \"/home/u/.config/quorvane/agent.json\")\n"
            "  -token string\n    \tsingle-use enrollment token (qve_...)\n");
}

// Every message, help included, contains the full summary; help exits with 0 and errors exit with
// 2.
TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string first_line;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of enroll:"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of enroll:"},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-token"}, FlagSet::Outcome::kError, "flag needs an argument: -token"},
      {{"-autostart=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -autostart: parse error"},
      {{"---token"}, FlagSet::Outcome::kError, "bad flag syntax: ---token"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Set s;
    auto r = s.fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    // Compares only the text before the first newline: the complaint for errors, the summary
    // header for help.
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.first_line);
    EXPECT_NE(r.message.find("Usage of enroll:\n  -autostart"), std::string::npos);
    EXPECT_EQ(r.ExitStatus(), c.outcome == FlagSet::Outcome::kHelp ? 0 : 2);
  }
}

}  // namespace
}  // namespace qv
