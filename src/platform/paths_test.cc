/*
 * Tests the path rules against fixed environments built from maps, so results never depend on the
 * host running them. One table drives the three folder functions on each platform, covering an
 * empty or missing HOME and a relative XDG value. Further tests cover cleaning, joining, DirName,
 * bundle detection and family names.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/matchers.h"

namespace qv::platform {
namespace {

// Captures the map by value, so the lookup outlives the argument.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct DirCase {
  OS os;
  std::map<std::string, std::string> env;
  std::string config, cache, logs;  // "!" + text for an expected error
};

// A leading "!" in `want` switches to checking the error text. Otherwise the result must be ok and
// equal to `want`.
void ExpectDir(const Result<std::string>& got, const std::string& want) {
  if (want[0] == '!') {
    EXPECT_EQ(got.error().text(), want.substr(1));
  } else {
    EXPECT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value(), want);
  }
}

TEST(Paths, UserFoldersPerPlatform) {
  // The second Darwin case shows that XDG variables are ignored there and that a trailing slash on
  // HOME is cleaned. The last Linux case shows a relative XDG_CONFIG_HOME rejected outright, while
  // the other two folders fail only for lack of HOME.
  DirCase cases[] = {
      {OS::kDarwin,
       {{"HOME", "/Users/ann"}},
       "/Users/ann/Library/Application Support",
       "/Users/ann/Library/Caches",
       "/Users/ann/Library/Logs/Quorvane"},
      {OS::kDarwin,
       {{"HOME", "/Users/ann/"}, {"XDG_CONFIG_HOME", "/x"}},
       "/Users/ann/Library/Application Support",
       "/Users/ann/Library/Caches",
       "/Users/ann/Library/Logs/Quorvane"},
      {OS::kDarwin, {{"HOME", ""}}, "!$HOME is not defined", "!$HOME is not defined", "!$HOME is not defined"},
      {OS::kDarwin, {}, "!$HOME is not defined", "!$HOME is not defined", "!$HOME is not defined"},
      {OS::kLinux,
       {{"HOME", "/home/ann/"}},
       "/home/ann/.config",
       "/home/ann/.cache",
       "/home/ann/.local/state/quorvane"},
      {OS::kLinux,
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg/"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       "/cfg",
       "/c",
       "/s/quorvane"},
      {OS::kLinux,
       {{"XDG_CONFIG_HOME", "rel"}},
       "!path in $XDG_CONFIG_HOME is relative",
       "!neither $XDG_CACHE_HOME nor $HOME are defined",
       "!neither $XDG_STATE_HOME nor $HOME are defined"},
  };
  // Each case builds a fresh lookup for each call from the same map.
  for (const auto& c : cases) {
    ExpectDir(UserConfigDir(c.os, Env(c.env)), c.config);
    ExpectDir(UserCacheDir(c.os, Env(c.env)), c.cache);
    ExpectDir(LogDir(c.os, Env(c.env)), c.logs);
  }
}

TEST(Paths, CleanJoinAndDirName) {
  EXPECT_EQ(JoinPath({"/Users/ann/", "Library/Application Support", "quorvane", "agent.json"}),
            "/Users/ann/Library/Application Support/quorvane/agent.json");
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  // The leading ".." survives because nothing comes before it; the final ".." cancels only "x".
  EXPECT_EQ(CleanPath("../x/.."), "..");
  // A ".." directly under the root is dropped.
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(DirName("/etc/quorvane/agent.json"), "/etc/quorvane");
  EXPECT_EQ(DirName("agent.json"), ".");
  // The kept slash makes the parent of a root-level file the root itself.
  EXPECT_EQ(DirName("/agent.json"), "/");
}

TEST(Paths, BundleLaunch) {
  struct Case {
    std::optional<std::string> exe, cwd;
    bool want;
  } cases[] = {
      {"/Applications/Quorvane.app/Contents/MacOS/qvagent", "/", true},
      {"/usr/local/bin/qvagent", "/", false},
      {"./Contents/MacOS/qvagent", "/Applications/Quorvane.app", true},
      {"MacOS/qvagent", "/Applications/Quorvane.app/Contents", true},
      {"./Contents/MacOS/qvagent", std::nullopt, false},
      {std::nullopt, "/", false},
      {"", "/", false},
  };
  // Streams the case's exe into a failure message, since the table has no other label.
  for (const auto& c : cases) EXPECT_EQ(IsBundleLaunch(c.exe, c.cwd), c.want) << c.exe.value_or("<none>");
}

TEST(Paths, FamilyNames) {
  EXPECT_EQ(Family(OS::kDarwin), "darwin");
  EXPECT_EQ(Family(OS::kLinux), "linux");
}

}  // namespace
}  // namespace qv::platform
