// The macOS login item: a launchd job file in HOME/Library/LaunchAgents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tray/launch_agent.h"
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

// Tests expect no install hint for the /Applications path, while the path under an
// AppTranslocation folder is refused as translocated.
const char kFromApplications[] = "/Applications/Quorvane Agent.app/Contents/MacOS/qvagent";
const char kTranslocated[] =
    "/private/var/folders/x1/T/AppTranslocation/0A1B/d/Quorvane Agent.app/Contents/MacOS/qvagent";

// HOME points into a temporary directory, so every file the login item writes lands under home_
// and is removed with the test.
class DarwinLoginItemTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.env["HOME"] = home_;
    host_.executable = kFromApplications;
  }

  qv::test::TempDir dir_;
  const std::string home_ = dir_ / "home";
  // The launchd job file the item is expected to write.
  const std::string plist_ = home_ + "/Library/LaunchAgents/com.quorvane.agent.plist";
  // The marker records that the on-by-default start was applied once; its presence is what stops
  // later syncs from turning the item back on.
  const std::string marker_ = home_ + "/Library/Application Support/quorvane/login-item-default";
  std::shared_ptr<qv::test::LogCapture> log_ = std::make_shared<qv::test::LogCapture>();
  Logger logger_{log_};
  test::FakeHost host_;
};

// With neither file present, the first sync turns start-at-login on, writes the marker, creates
// the support folder 0700, and logs nothing.
TEST_F(DarwinLoginItemTest, FirstStartFromApplicationsWritesFileAndMarker) {
  LoginItem item = host_.Item();
  EXPECT_FALSE(item.StartAtLogin());
  item.SyncLoginItem(logger_);

  EXPECT_EQ(TextOf(plist_), LaunchAgentPlist(kFromApplications));
  EXPECT_EQ(ModeOf(plist_), 0644);
  EXPECT_EQ(ModeOf(home_ + "/Library/LaunchAgents"), 0755);
  EXPECT_EQ(TextOf(marker_), "start-at-login defaulted on\n");
  EXPECT_EQ(ModeOf(marker_), 0644);
  EXPECT_EQ(ModeOf(home_ + "/Library/Application Support/quorvane"), 0700);
  EXPECT_TRUE(item.StartAtLogin());
  EXPECT_EQ(item.InstallHint(), "");
  EXPECT_THAT(log_->Lines(), testing::IsEmpty());
}

// A refused first start leaves no marker, and that absence is what lets the sync after the move
// apply the default again.
TEST_F(DarwinLoginItemTest, TranslocatedFirstStartIsRefusedAndRetried) {
  host_.executable = kTranslocated;
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  EXPECT_EQ(log_->Count({"level=WARN", "could not install the login item",
                         "error=\"running translocated (launched from Downloads); move the app to /Applications "
                         "first\""}),
            1);
  EXPECT_FALSE(Exists(plist_));
  EXPECT_FALSE(Exists(marker_));
  EXPECT_EQ(item.InstallHint(), "Move to /Applications for reliable startup");
  EXPECT_THAT(item.SetStartAtLogin(true), ErrorText(HasSubstr("running translocated")));

  // Moved to /Applications: the next start tries the default again.
  host_.executable = kFromApplications;
  item.SyncLoginItem(logger_);
  EXPECT_EQ(TextOf(plist_), LaunchAgentPlist(kFromApplications));
  EXPECT_TRUE(Exists(marker_));
}

// A bundle outside /Applications is still registered; only the hint tells the user to move it.
TEST_F(DarwinLoginItemTest, BundleOutsideApplicationsIsRegisteredWithAHint) {
  host_.executable = home_ + "/Desktop/Quorvane Agent.app/Contents/MacOS/qvagent";
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  EXPECT_EQ(TextOf(plist_), LaunchAgentPlist(*host_.executable));
  EXPECT_EQ(item.InstallHint(), "Move to /Applications for reliable startup");
}

TEST_F(DarwinLoginItemTest, ExecutableOutsideABundleShowsNoHint) {
  host_.executable = "/usr/local/bin/qvagent";
  EXPECT_EQ(host_.Item().InstallHint(), "");
}

// A later sync rewrites the job with the new executable path, so login follows the moved app.
TEST_F(DarwinLoginItemTest, LaterStartFollowsTheMovedApp) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  host_.executable = home_ + "/Apps/Quorvane Agent.app/Contents/MacOS/qvagent";
  item.SyncLoginItem(logger_);
  EXPECT_EQ(TextOf(plist_), LaunchAgentPlist(*host_.executable));
}

// Once the user turns it off, the marker stays, so neither repeated syncs nor a different
// executable path bring the job back.
TEST_F(DarwinLoginItemTest, UserOffStaysOff) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  ASSERT_THAT(item.SetStartAtLogin(false), IsOk());
  EXPECT_FALSE(Exists(plist_));
  EXPECT_FALSE(item.StartAtLogin());

  host_.executable = "/Applications/Other.app/Contents/MacOS/qvagent";
  item.SyncLoginItem(logger_);
  item.SyncLoginItem(logger_);
  EXPECT_FALSE(Exists(plist_));
  EXPECT_TRUE(Exists(marker_));
}

TEST_F(DarwinLoginItemTest, OffWhenAlreadyGoneSucceeds) {
  EXPECT_THAT(host_.Item().SetStartAtLogin(false), IsOk());
  EXPECT_FALSE(Exists(plist_));
}

TEST_F(DarwinLoginItemTest, AmpersandInThePathIsEscapedInTheFile) {
  host_.executable = "/Applications/Tom & Jerry.app/Contents/MacOS/qvagent";
  ASSERT_THAT(host_.Item().SetStartAtLogin(true), IsOk());
  EXPECT_THAT(TextOf(plist_), HasSubstr("<string>/Applications/Tom &amp; Jerry.app/Contents/MacOS/qvagent</string>"));
}

// Python's plistlib reads the file back; the fields are joined with NUL bytes so the newline, tab
// and quotes inside the path cannot blur the boundaries. The program arguments are the path and
// "tray", RunAtLoad is true, and KeepAlive restarts only after an unsuccessful exit.
TEST_F(DarwinLoginItemTest, AnXmlReaderGetsThePathBack) {
  // Every character the escaping touches, read back by Python's plist parser.
  std::string path = home_ + "/a & b <c> \"d\" 'e'\tf\ng\rh/Q.app/Contents/MacOS/qvagent";
  host_.executable = path;
  ASSERT_THAT(host_.Item().SetStartAtLogin(true), IsOk());
  qv::test::Finished read = qv::test::RunProgram(
      {"/usr/bin/python3", "-c",
       "import plistlib, sys\n"
       "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
       "sys.stdout.write(p['Label'] + '\\0' + '\\0'.join(p['ProgramArguments']) + '\\0' + repr(p['RunAtLoad']) + "
       "repr(p['KeepAlive']))\n",
       plist_});
  ASSERT_EQ(read.exit_status, 0) << read.err;
  EXPECT_EQ(read.out, "com.quorvane.agent" + std::string(1, '\0') + path + std::string(1, '\0') + "tray" +
                          std::string(1, '\0') + "True{'SuccessfulExit': False}");
}

// With a job already installed, a failed refresh warns with "refresh" rather than "install" and
// leaves the old file as it was.
TEST_F(DarwinLoginItemTest, RefreshThatFailsKeepsTheOldFile) {
  LoginItem item = host_.Item();
  item.SyncLoginItem(logger_);
  host_.executable = kTranslocated;
  item.SyncLoginItem(logger_);
  EXPECT_EQ(log_->Count({"level=WARN", "could not refresh the login item", "running translocated"}), 1);
  EXPECT_EQ(TextOf(plist_), LaunchAgentPlist(kFromApplications));
}

// Without a known executable, turning on fails, no hint is shown, and the sync logs the failure
// without writing the marker.
TEST_F(DarwinLoginItemTest, UnknownExecutable) {
  host_.executable = std::nullopt;
  LoginItem item = host_.Item();
  EXPECT_THAT(item.SetStartAtLogin(true), ErrorText("cannot determine the path of the running executable"));
  EXPECT_EQ(item.InstallHint(), "");
  item.SyncLoginItem(logger_);
  EXPECT_EQ(log_->Count({"could not install the login item", "cannot determine"}), 1);
  EXPECT_FALSE(Exists(marker_));
}

// Without HOME both directions fail, the sync stays silent, and not even the home directory is
// created.
TEST_F(DarwinLoginItemTest, WithoutHomeNothingIsTouched) {
  host_.env.erase("HOME");
  LoginItem item = host_.Item();
  EXPECT_FALSE(item.StartAtLogin());
  EXPECT_THAT(item.SetStartAtLogin(true), ErrorText("$HOME is not defined"));
  EXPECT_THAT(item.SetStartAtLogin(false), ErrorText("$HOME is not defined"));
  item.SyncLoginItem(logger_);
  EXPECT_THAT(log_->Lines(), testing::IsEmpty());
  EXPECT_FALSE(Exists(home_));
}

TEST_F(DarwinLoginItemTest, FileOfAnyKindCountsAsOn) {
  // A directory at the plist path is enough for StartAtLogin to read on.
  ASSERT_THAT(MkdirAll(plist_, 0755), IsOk());  // a folder where the file goes
  EXPECT_TRUE(host_.Item().StartAtLogin());
}

}  // namespace
}  // namespace qv::tray
