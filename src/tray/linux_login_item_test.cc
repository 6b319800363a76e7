// The Linux login item: a freedesktop autostart entry; and opening a browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string>

#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tray/autostart.h"
#include "tray/login_item.h"
#include "tray/login_item_testing.h"

namespace qv::tray {
namespace {

using qv::test::ErrorText;
using qv::test::IsOk;
using test::Exists;
using test::ModeOf;
using test::TextOf;
using testing::HasSubstr;

// Each test gets a fresh temporary folder and a fake host whose environment and executable the
// test may change; the paths below are where the entry and marker land when only HOME is set.
class LinuxLoginItemTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only HOME is set, so the configuration folder is HOME/.config; tests that erase it or add
    // XDG_CONFIG_HOME do so before use.
    host_.env["HOME"] = home_;
    host_.executable = "/opt/quorvane/bin/qvagent";
  }

  qv::test::TempDir dir_;
  const std::string home_ = dir_ / "home";
  const std::string entry_ = home_ + "/.config/autostart/com.quorvane.agent.desktop";
  const std::string marker_ = home_ + "/.config/quorvane/login-item-default";
  // Shared with logger_, so the tests can read back every line logged through it.
  std::shared_ptr<qv::test::LogCapture> log_ = std::make_shared<qv::test::LogCapture>();
  Logger logger_{log_};
  test::FakeHost host_;
};

TEST_F(LinuxLoginItemTest, FirstStartWritesEntryAndMarker) {
  LoginItem item = host_.Item();
  // Nothing is written until the first sync, so the item reads as off.
  EXPECT_FALSE(item.StartAtLogin());
  item.SyncLoginItem(logger_);

  EXPECT_EQ(TextOf(entry_), AutostartEntry("/opt/quorvane/bin/qvagent", true));
  EXPECT_THAT(TextOf(entry_), HasSubstr("\nExec=/opt/quorvane/bin/qvagent tray\n"));
  EXPECT_EQ(ModeOf(entry_), 0644);
  EXPECT_EQ(TextOf(marker_), "start-at-login defaulted on\n");
  EXPECT_EQ(ModeOf(marker_), 0644);
  // SyncLoginItem creates the marker's folder with mode 0700, while the files themselves are 0644.
  EXPECT_EQ(ModeOf(home_ + "/.config/quorvane"), 0700);
  EXPECT_TRUE(item.StartAtLogin());
  EXPECT_THAT(log_->Lines(), testing::IsEmpty());
}

TEST_F(LinuxLoginItemTest, ConfigHomeFromTheEnvironment) {
  const std::string config = dir_ / "xdg config";
  // XDG_CONFIG_HOME takes precedence over HOME: both the entry and the marker move under it, and
  // nothing lands in HOME/.config.
  host_.env["XDG_CONFIG_HOME"] = config;
  host_.Item().SyncLoginItem(logger_);
  EXPECT_TRUE(Exists(config + "/autostart/com.quorvane.agent.desktop"));
  EXPECT_TRUE(Exists(config + "/quorvane/login-item-default"));
  EXPECT_FALSE(Exists(entry_));
}

TEST_F(LinuxLoginItemTest, LaterStartFollowsTheMovedExecutable) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  // The item asks the host for the executable at each call, so the second sync, finding the
  // marker, rewrites the entry with the new path, spaces included.
  host_.executable = home_ + "/Apps/Quorvane Agent/qvagent";
  item.SyncLoginItem(logger_);
  EXPECT_EQ(TextOf(entry_), AutostartEntry(*host_.executable, true));
  EXPECT_TRUE(item.StartAtLogin());
}

TEST_F(LinuxLoginItemTest, UserOffStaysOff) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  ASSERT_THAT(item.SetStartAtLogin(false), IsOk());
  EXPECT_FALSE(item.StartAtLogin());
  const std::string off = TextOf(entry_);
  EXPECT_THAT(off, HasSubstr("\nHidden=true\n"));

  host_.executable = "/usr/local/bin/qvagent";
  // With the marker present and the entry hidden, StartAtLogin is false and sync returns early, so
  // neither a moved executable nor a repeated start touches the file.
  item.SyncLoginItem(logger_);
  item.SyncLoginItem(logger_);
  EXPECT_EQ(TextOf(entry_), off);
  EXPECT_FALSE(item.StartAtLogin());

  // Turned on again from the menu: the entry runs the current executable.
  ASSERT_THAT(item.SetStartAtLogin(true), IsOk());
  EXPECT_TRUE(item.StartAtLogin());
  EXPECT_EQ(TextOf(entry_), AutostartEntry("/usr/local/bin/qvagent", true));
}

TEST_F(LinuxLoginItemTest, EntryDeletedByTheUserStaysDeleted) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  // The marker survives, so the next sync takes the later-start path and, seeing no entry, does
  // not recreate it.
  ASSERT_EQ(unlink(entry_.c_str()), 0);
  item.SyncLoginItem(logger_);
  EXPECT_FALSE(Exists(entry_));
  EXPECT_FALSE(item.StartAtLogin());
}

TEST_F(LinuxLoginItemTest, OffWithoutAnEntryWritesAHiddenOne) {
  LoginItem item = host_.Item();
  // Turning off needs no prior sync and no marker.
  ASSERT_THAT(item.SetStartAtLogin(false), IsOk());
  EXPECT_EQ(TextOf(entry_), AutostartEntry("/opt/quorvane/bin/qvagent", false));
  EXPECT_FALSE(item.StartAtLogin());
}

TEST_F(LinuxLoginItemTest, FailedFirstStartIsLoggedAndRetried) {
  // A file where the autostart folder goes.
  ASSERT_THAT(MkdirAll(home_ + "/.config", 0700), IsOk());
  // A plain file in place of the autostart folder makes creating it fail, so SetStartAtLogin
  // errors, sync logs exactly one warning and no marker is written.
  ASSERT_THAT(WriteFileAtomic(home_ + "/.config/autostart", "", 0644), IsOk());
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"could not install the login item\"",
                         "error=\"mkdir " + home_ + "/.config/autostart: not a directory\""}),
            1)
      << testing::PrintToString(log_->Lines());
  EXPECT_FALSE(Exists(marker_));
  EXPECT_FALSE(item.StartAtLogin());

  // With the obstacle gone and still no marker, the next sync takes the first-start path again and
  // succeeds.
  ASSERT_EQ(unlink((home_ + "/.config/autostart").c_str()), 0);
  item.SyncLoginItem(logger_);
  EXPECT_TRUE(item.StartAtLogin());
  EXPECT_TRUE(Exists(marker_));
}

TEST_F(LinuxLoginItemTest, FailedRefreshIsLoggedAndKeepsTheEntry) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  const std::string before = TextOf(entry_);
  // An unknown executable makes the refresh fail; the entry written by the first sync stays as it
  // was.
  host_.executable = std::nullopt;
  item.SyncLoginItem(logger_);
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"could not refresh the login item\"",
                         "error=\"cannot determine the path of the running executable\""}),
            1);
  EXPECT_EQ(TextOf(entry_), before);
}

TEST_F(LinuxLoginItemTest, WithoutHomeNothingIsTouched) {
  // With neither HOME nor XDG_CONFIG_HOME the configuration folder cannot be found: both setters
  // return that error, and sync returns silently and creates nothing.
  host_.env.erase("HOME");
  LoginItem item = host_.Item();
  EXPECT_FALSE(item.StartAtLogin());
  EXPECT_THAT(item.SetStartAtLogin(true), ErrorText("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  EXPECT_THAT(item.SetStartAtLogin(false), ErrorText("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  item.SyncLoginItem(logger_);
  EXPECT_THAT(log_->Lines(), testing::IsEmpty());
  EXPECT_FALSE(Exists(home_));
}

TEST_F(LinuxLoginItemTest, NoInstallHintAndNoTranslocationRefusal) {
  // A translocated macOS-style path: on Linux it gets no hint and is not refused.
  host_.executable = dir_ / "AppTranslocation/x/Q.app/Contents/MacOS/qvagent";
  LoginItem item = host_.Item();
  EXPECT_EQ(item.InstallHint(), "");
  EXPECT_THAT(item.SetStartAtLogin(true), IsOk());
}

TEST_F(LinuxLoginItemTest, TheDefaultItemUsesTheRunningExecutable) {
  // The process's own environment with HOME pointed at the test's folder.
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  // The default constructor reads the real process environment, so HOME is redirected and
  // XDG_CONFIG_HOME removed for the call; HOME is restored before the assertion, so a failure does
  // not leave it redirected.
  ASSERT_EQ(setenv("HOME", home_.c_str(), 1), 0);
  ASSERT_EQ(unsetenv("XDG_CONFIG_HOME"), 0);
  LoginItem item;
  Error set = item.SetStartAtLogin(true);
  setenv("HOME", saved_home.c_str(), 1);
  ASSERT_THAT(set, IsOk());
  char self[4096];
  // readlink does not null-terminate, so the path is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(TextOf(entry_), AutostartEntry(std::string(self, n), true));
}

// xdg-open, with no desktop detected, hands the address to $BROWSER: a
// script that records it and then stays until the test lets it go.
class OpenBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    // The script writes the address to a temporary file and renames it, so a reader never sees a
    // partial .url; it then waits while .hold exists, at most 600 rounds of 0.1 s (60 s), and
    // finally creates .done.
    ASSERT_THAT(WriteFileAtomic(browser_,
                                "#!/bin/sh\n"
                                "printf '%s' \"$1\" > \"$0.url.tmp\" && mv \"$0.url.tmp\" \"$0.url\"\n"
                                "i=0\n"
                                "while [ -e \"$0.hold\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "touch \"$0.done\"\n",
                                0755),
                IsOk());
    ASSERT_THAT(MkdirAll(dir_ / "empty", 0755), IsOk());
    // Clears each variable that xdg-open could use to detect a display or desktop.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
      unsetenv(name);
    }
    setenv("BROWSER", browser_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "empty").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "empty").c_str(), 1);
  }

  qv::test::TempDir dir_;
  const std::string browser_ = dir_ / "browser";
};

TEST_F(OpenBrowserTest, ReturnsWhileTheBrowserRuns) {
  ASSERT_THAT(WriteFileAtomic(browser_ + ".hold", "", 0644), IsOk());
  // The & and the space check that the address reaches the browser unchanged as a single argument.
  const std::string address = "https://app.example.test/enroll?a=1&b=two words";
  OpenBrowser(address);
  // Back here while the browser still holds: the call did not wait for it.
  ASSERT_TRUE(qv::test::Eventually([&] { return Exists(browser_ + ".url"); })) << "the browser never started";
  EXPECT_EQ(TextOf(browser_ + ".url"), address);
  // No .done yet shows the browser was still running after OpenBrowser had returned.
  EXPECT_FALSE(Exists(browser_ + ".done"));

  ASSERT_EQ(unlink((browser_ + ".hold").c_str()), 0);
  EXPECT_TRUE(qv::test::Eventually([&] { return Exists(browser_ + ".done"); }));
  // Nothing of it is left for this process to reap.
  int status = 0;
  // ECHILD means the process has no children at all, neither running nor exited and awaiting a
  // wait.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace qv::tray
