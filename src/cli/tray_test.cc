// The tray command as a user's session runs it: a private session bus with a
// panel of the test's own, and the command's per-user files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "api/config.h"
#include "base/file.h"
#include "cli/tray_files.h"
#include "devservice/devservice.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tray/dbus_testing.h"
#include "tray/icons.h"

namespace qv::cli {
namespace {

using qv::test::Eventually;
using qv::test::Finished;
using qv::test::RunProgram;
using qv::test::Subprocess;
using qv::test::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tray::test::FakePanel;
using tray::test::PanelEntry;
using tray::test::PrivateSessionBus;

using namespace std::chrono_literals;
// Upper bound for every wait on the subprocess, the panel or the files.
constexpr auto kLimit = 30s;

std::string Slurp(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  // A missing file reads as a marker text, distinct from an empty file.
  return text.ok() ? *text : "<missing>";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

class TrayCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own dbus-daemon; an empty address means it did not start.
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    MkdirAll(home_ / "bin", 0755);
    MkdirAll(home_ / "data", 0755);
    MkdirAll(home_ / "datadirs", 0755);
    // The spooler's tools, printing no printers; the browser records what it is asked to open.
    WriteExecutable(home_ / "bin/lpstat", "#!/bin/sh\nexit 0\n");
    WriteExecutable(home_ / "bin/lp", "#!/bin/sh\necho 'request id is Office-1 (1 file(s))'\n");
    WriteExecutable(home_ / "bin/browser", "#!/bin/sh\necho \"$1\" >> '" + (home_ / "opened") + "'\n");
  }

  // Points every XDG folder into the temporary home so the lock, log, autostart entry and config
  // stay private; DISPLAY is unset and the stub tools come first on PATH.
  std::map<std::string, std::optional<std::string>> Env() {
    const char* path = getenv("PATH");
    return {{"HOME", home_.Path()},
            {"XDG_CONFIG_HOME", home_ / "config"},
            {"XDG_STATE_HOME", home_ / "state"},
            {"XDG_CACHE_HOME", home_ / "cache"},
            {"XDG_DATA_HOME", home_ / "data"},
            {"XDG_DATA_DIRS", home_ / "datadirs"},
            {"BROWSER", home_ / "bin/browser"},
            {"DISPLAY", std::nullopt},
            {"PATH", (home_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}};
  }

  std::unique_ptr<Subprocess> StartTray(std::vector<std::string> extra = {}) {
    // The empty -update-url hides the update item; the config file exists only if a test writes
    // it, so otherwise the tray starts not enrolled.
    std::vector<std::string> argv = {QVAGENT_BIN, "tray", "-config", home_ / "agent.json", "-update-url", ""};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Subprocess>(argv, Env());
  }

  // Under XDG_STATE_HOME in this environment.
  std::string LogPath() { return home_ / "state/quorvane/agent.log"; }
  std::string AutostartPath() { return home_ / "config/autostart/com.quorvane.agent.desktop"; }

  // Waits until the menu's first line reads `want`.
  Result<std::vector<PanelEntry>> MenuOnceLine1Is(FakePanel& panel, const std::string& item, const std::string& want) {
    Result<std::vector<PanelEntry>> menu = Error::New("not read");
    Eventually(
        [&] {
          menu = panel.Menu(item);
          // The menu may be read before the tray has published its state, so it is polled until
          // the first label matches.
          return menu.ok() && !menu->empty() && (*menu)[0].label == want;
        },
        kLimit);
    return menu;
  }

  PrivateSessionBus bus_;
  TempDir home_;
};

TEST_F(TrayCommandTest, PanelSeesTheItemAndDrivesItsMenu) {
  FakePanel panel(bus_.Address());
  ASSERT_TRUE(panel.Ok());
  std::unique_ptr<Subprocess> tray = StartTray();
  // Waits for the tray to register its item on the bus; on failure the tray's standard error is
  // shown.
  std::optional<std::string> item = panel.WaitForItem(kLimit);
  ASSERT_TRUE(item) << tray->Err();

  EXPECT_THAT(panel.Tooltip(*item), qv::test::IsOkAndHolds(std::string("Quorvane Agent v0.1.10")));
  Result<std::vector<FakePanel::Pixmap>> icon = panel.IconPixmaps(*item);
  ASSERT_THAT(icon, qv::test::IsOk());
  ASSERT_EQ(icon->size(), 1u);
  EXPECT_EQ((*icon)[0].width, 32);
  EXPECT_EQ((*icon)[0].height, 32);
  // The not-enrolled state shows the offline icon, checked pixel for pixel.
  EXPECT_EQ((*icon)[0].argb32, tray::Argb32(tray::IconSet::Get()[tray::IconState::kOffline].pixels));

  Result<std::vector<PanelEntry>> menu = MenuOnceLine1Is(panel, *item, "Not enrolled");
  ASSERT_THAT(menu, qv::test::IsOk());
  std::vector<std::string> labels;
  for (const PanelEntry& e : *menu) labels.push_back(e.type == "separator" ? "---" : e.label);
  EXPECT_THAT(labels, ElementsAre("Not enrolled", "Use \u201cEnroll this device\u2026\u201d below", "---",
                                  "Enroll this device\u2026", "Check for updates\u2026", "Open dashboard",
                                  "Start at login", "---", "Quit"));
  const std::vector<PanelEntry>& m = *menu;
  // The two status lines are informational and cannot be clicked.
  EXPECT_FALSE(m[0].enabled);
  EXPECT_FALSE(m[1].enabled);
  EXPECT_TRUE(m[3].enabled && m[3].visible);
  EXPECT_FALSE(m[4].visible) << "-update-url \"\" hides the update item";
  // The first start turns start at login on.
  EXPECT_EQ(m[6].toggle_state, 1);
  // Open dashboard is a plain item with no toggle state.
  EXPECT_EQ(m[5].toggle_state, std::nullopt);
  EXPECT_THAT(Slurp(AutostartPath()), Not(HasSubstr("Hidden=true")));

  // The enroll item opens the page in the browser.
  ASSERT_THAT(panel.Click(*item, m[3].id), qv::test::IsOk());
  // The browser stub appends the URL, so the file appears once the click is handled; the second
  // wait makes sure the whole line has been written.
  ASSERT_TRUE(Eventually([&] { return Exists(home_ / "opened"); }, kLimit));
  ASSERT_TRUE(Eventually([&] { return Slurp(home_ / "opened").find('\n') != std::string::npos; }, kLimit));
  std::string opened = Slurp(home_ / "opened");
  std::string page = opened.substr(0, opened.find('\n'));
  // Exactly one line, so one click opened one page.
  EXPECT_EQ(opened, page + "\n") << "opened once";
  EXPECT_THAT(page, testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/enroll-[0-9a-f]{32})"));
  // The page is fetched over HTTP to check that it serves the enroll form.
  Finished get = RunProgram({"curl", "-sS", "--max-time", "20", page});
  EXPECT_THAT(get.out, HasSubstr("Enroll this device"));

  // "Start at login" switches the entry off on disk, and the mark follows.
  ASSERT_THAT(panel.Click(*item, m[6].id), qv::test::IsOk());
  ASSERT_TRUE(Eventually([&] { return Slurp(AutostartPath()).find("Hidden=true") != std::string::npos; }, kLimit));
  ASSERT_TRUE(Eventually(
      [&] {
        Result<std::vector<PanelEntry>> now = panel.Menu(*item);
        return now.ok() && (*now)[6].toggle_state == 0;
      },
      kLimit));

  // An unknown menu id is refused with an error saying so.
  EXPECT_THAT(panel.Click(*item, 4242), qv::test::ErrorText(HasSubstr("unknown")));

  // Quit ends the tray with status 0, and the orderly end leaves the log ending in a newline.
  ASSERT_THAT(panel.Click(*item, m[8].id), qv::test::IsOk());
  Finished done = tray->Wait(kLimit);
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_THAT(Slurp(LogPath()), EndsWith("\n"));
}

TEST_F(TrayCommandTest, WithoutAPanelItWarnsAndRegistersOnceOneStarts) {
  std::unique_ptr<Subprocess> tray = StartTray();
  // With no panel on the bus the tray warns and keeps running, then registers once a panel
  // appears.
  ASSERT_TRUE(tray->WaitForErr("no tray on this desktop", kLimit)) << tray->Err();
  FakePanel panel(bus_.Address());
  ASSERT_TRUE(panel.Ok());
  std::optional<std::string> item = panel.WaitForItem(kLimit);
  ASSERT_TRUE(item);
  EXPECT_THAT(panel.Tooltip(*item), qv::test::IsOkAndHolds(std::string("Quorvane Agent v0.1.10")));
  // SIGTERM is an orderly stop and exits with status 0.
  tray->Signal(SIGTERM);
  EXPECT_EQ(tray->Wait(kLimit).exit_status, 0);
}

TEST_F(TrayCommandTest, SecondInstanceLeavesTheFirstAlone) {
  FakePanel panel(bus_.Address());
  std::unique_ptr<Subprocess> first = StartTray();
  ASSERT_TRUE(panel.WaitForItem(kLimit));
  std::string log_before = Slurp(LogPath());

  // The second instance finds the lock held and exits silently without touching the log.
  Finished second = RunProgram({QVAGENT_BIN, "tray", "-config", home_ / "agent.json"}, Env());
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(Slurp(LogPath()), log_before);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(kLimit).exit_status, 0);
}

TEST_F(TrayCommandTest, SigtermLeavesTheLogEndingWithAnEmptyLine) {
  devservice::DevService service;
  ASSERT_THAT(service.Start(), qv::test::IsOk());
  // An enrolled configuration for a device the service knows, so the tray builds and runs the
  // agent.
  ASSERT_THAT(api::SaveConfig(home_ / "agent.json", {service.BaseURL(), service.AddDevice("dev-7"), "dev-7"}),
              qv::test::IsOk());
  FakePanel panel(bus_.Address());
  std::unique_ptr<Subprocess> tray = StartTray();
  ASSERT_TRUE(Eventually([&] { return Slurp(LogPath()).find("msg=\"starting tray\"") != std::string::npos; }, kLimit))
      << tray->Err();
  EXPECT_THAT(Slurp(LogPath()), HasSubstr("version=v0.1.10 server=" + service.BaseURL() + " device_id=dev-7"));
  // The agent has connected to the service before the signal is sent.
  ASSERT_TRUE(service.WaitConnected(kLimit));

  tray->Signal(SIGTERM);
  Finished done = tray->Wait(kLimit);
  EXPECT_EQ(done.exit_status, 0) << done.err;
  // The orderly stop adds an empty line after the last entry, hence the two newlines.
  EXPECT_THAT(Slurp(LogPath()), EndsWith("\n\n"));
  // Standard error receives the same lines as the log file.
  EXPECT_THAT(done.err, HasSubstr("starting tray"));
}

TEST_F(TrayCommandTest, AutostartWithStartAtLoginOffExitsQuietly) {
  MkdirAll(home_ / "config/autostart", 0755);
  // Hidden=true in the autostart entry means Start at login is off.
  std::ofstream(AutostartPath()) << "[Desktop Entry]\nType=Application\nName=Quorvane Agent\nExec=qvagent tray\n"
                                    "Hidden=true\n";
  Finished r = RunProgram({QVAGENT_BIN, "tray", "-autostart"}, Env());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // No log file exists: the quiet exit comes before the log is opened.
  EXPECT_FALSE(Exists(LogPath()));
}

TEST_F(TrayCommandTest, WithoutASessionBusItPointsToRun) {
  std::map<std::string, std::optional<std::string>> env = Env();
  // A socket path with no daemon behind it.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_ / "no-bus");
  Finished r = RunProgram({QVAGENT_BIN, "tray", "-config", home_ / "agent.json"}, env);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("qvagent: tray: no desktop session bus ("));
  EXPECT_THAT(r.err, EndsWith("; use 'qvagent run' to run the agent without a tray\n"));
}

TEST(TrayFilesTest, LogFileOfExactlyTheLimitIsKeptOneByteMoreIsReplaced) {
  // Boundary: a file of kMaxLogBytes is kept and grows by the 4 new bytes; one byte more is
  // deleted first, leaving only those 4.
  for (long long size : {kMaxLogBytes, kMaxLogBytes + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string path = dir / "logs/agent.log";
    MkdirAll(dir / "logs", 0755);
    std::ofstream(path) << std::string(size, 'x');
    LogFile log = OpenLogFile(dir / "logs");
    ASSERT_GE(log.fd, 0);
    EXPECT_EQ(log.path, path);
    ASSERT_EQ(write(log.fd, "new\n", 4), 4);
    close(log.fd);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size == kMaxLogBytes ? size + 4 : 4);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(TrayFilesTest, LogFolderIsMadeAndAnUnusableOneGivesNoFile) {
  TempDir dir;
  // Missing parent folders are created, with mode 0755.
  LogFile log = OpenLogFile(dir / "a/b/quorvane");
  ASSERT_GE(log.fd, 0);
  close(log.fd);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b/quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::ofstream(dir / "file") << "not a folder";
  // A path under a plain file cannot become a folder, so no descriptor is returned.
  EXPECT_EQ(OpenLogFile(dir / "file/quorvane").fd, -1);
  EXPECT_EQ(OpenLogFile(Error::New("no home")).fd, -1);
}

TEST(TrayFilesTest, LockIsExclusiveAndAMissingPlaceLetsTheTrayRun) {
  TempDir dir;
  std::string path = dir / "cache/quorvane/tray.lock";
  // The first holder; the lock file is created along with its folders.
  EXPECT_TRUE(AcquireTraySingleton(path));
  EXPECT_TRUE(Exists(path));
  // A second open of the file is a second holder, as another process would be.
  EXPECT_FALSE(AcquireTraySingleton(path));

  std::ofstream(dir / "file") << "not a folder";
  // An impossible lock place, or none at all, still lets the tray go on.
  EXPECT_TRUE(AcquireTraySingleton(dir / "file/quorvane/tray.lock"));
  EXPECT_TRUE(AcquireTraySingleton(Error::New("no cache folder")));
}

TEST(TrayFilesTest, LockPathPerPlatform) {
  // Only HOME is set, so both paths derive from it.
  platform::EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return "/home/ann";
    return std::nullopt;
  };
  EXPECT_THAT(TrayLockPath(platform::OS::kLinux, env),
              qv::test::IsOkAndHolds(std::string("/home/ann/.cache/quorvane/tray.lock")));
  // The macOS form uses Library/Caches and a capitalised folder name.
  EXPECT_THAT(TrayLockPath(platform::OS::kDarwin, env),
              qv::test::IsOkAndHolds(std::string("/home/ann/Library/Caches/Quorvane/tray.lock")));
}

}  // namespace
}  // namespace qv::cli
