/*
 * Tests the autostart helpers in three ways. Pure checks cover the path, the exact entry text,
 * Hidden parsing and Exec quoting, using table cases named after their scenario. End-to-end checks
 * write a desktop entry whose Exec runs a recording shell script, launch it with gio, and compare
 * the arguments the script recorded with those intended. A last check runs desktop-file-validate
 * on both the enabled and the disabled entry.
 */
#include "tray/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::tray {
namespace {

using qv::test::ErrorText;
using qv::test::IsOk;
using qv::test::IsOkAndHolds;

platform::EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The map is copied into the lambda, so the lookup stays valid after the argument is gone.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AutostartPathTest, ConfigFolder) {
  EXPECT_THAT(AutostartPath(MapEnv({{"HOME", "/home/ann"}})),
              IsOkAndHolds(std::string("/home/ann/.config/autostart/com.quorvane.agent.desktop")));
  // A trailing slash on XDG_CONFIG_HOME does not produce a double slash in the result.
  EXPECT_THAT(AutostartPath(MapEnv({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg/"}})),
              IsOkAndHolds(std::string("/cfg/autostart/com.quorvane.agent.desktop")));
  // A relative XDG_CONFIG_HOME is rejected rather than falling back to HOME, even though HOME is
  // also absent here.
  EXPECT_THAT(AutostartPath(MapEnv({{"XDG_CONFIG_HOME", "cfg"}})), ErrorText("path in $XDG_CONFIG_HOME is relative"));
  EXPECT_THAT(AutostartPath(MapEnv({})), ErrorText("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

TEST(AutostartEntryTest, OnAndOff) {
  EXPECT_EQ(AutostartEntry("/usr/bin/qvagent", true),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane Agent\n"
            "Comment=Run the agent when you sign in\n"
            "Exec=/usr/bin/qvagent tray\n"
            "Terminal=false\n");
  // The disabled entry must be exactly the enabled one with a single Hidden=true line appended.
  EXPECT_EQ(AutostartEntry("/usr/bin/qvagent", false), AutostartEntry("/usr/bin/qvagent", true) + "Hidden=true\n");
}

struct EnabledCase {
  std::string name;
  std::string entry;
  bool enabled;
};

class AutostartEnabledTest : public testing::TestWithParam<EnabledCase> {};

TEST_P(AutostartEnabledTest, ReadsHidden) { EXPECT_EQ(AutostartEnabled(GetParam().entry), GetParam().enabled); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartEnabledTest,
    testing::Values(EnabledCase{"Written", AutostartEntry("/usr/bin/qvagent", true), true},
                    EnabledCase{"WrittenOff", AutostartEntry("/usr/bin/qvagent", false), false},
                    EnabledCase{"Empty", "", true}, EnabledCase{"HiddenFalse", "[Desktop Entry]\nHidden=false\n", true},
                    EnabledCase{"SpacesAroundTheEquals", "[Desktop Entry]\nHidden = true\n", false},
                    EnabledCase{"One", "[Desktop Entry]\nHidden=1\n", false},
                    EnabledCase{"OtherGroup", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n",
                                true},
                    EnabledCase{"Comment", "[Desktop Entry]\n# Hidden=true\n", true},
                    EnabledCase{"LocalisedKey", "[Desktop Entry]\nHidden[de]=true\n", true},
                    EnabledCase{"CarriageReturns", "[Desktop Entry]\r\nHidden=true\r\n", false}),
    [](const auto& info) { return info.param.name; });

struct ExecCase {
  std::string name;
  std::vector<std::string> argv;
  std::string exec;
};

class DesktopExecTest : public testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExecTest, Line) { EXPECT_EQ(DesktopExec(GetParam().argv), GetParam().exec); }

INSTANTIATE_TEST_SUITE_P(Cases, DesktopExecTest,
                         testing::Values(ExecCase{"Plain", {"/usr/bin/qvagent", "tray"}, "/usr/bin/qvagent tray"},
                                         ExecCase{
                                             "Space", {"/opt/My App/qvagent", "tray"}, "\"/opt/My App/qvagent\" tray"},
                                         ExecCase{"Percent", {"/opt/100%/qvagent"}, "/opt/100%%/qvagent"},
                                         ExecCase{"Empty", {"/bin/echo", ""}, "/bin/echo \"\""},
                                         ExecCase{"Backslash", {"/a\\b"}, "\"/a\\\\\\\\b\""}),
                         [](const auto& info) { return info.param.name; });

// Runs a desktop entry the way a session does, through GLib's launcher, with
// a program that records the arguments it was given.
class GioLaunchTest : public testing::Test {
 protected:
  // A folder name with every character the Exec rules treat specially.
  std::string AwkwardDir() const {
    // The path contains a tab and a newline, so it also exercises the \t and \n key-file escapes.
    return dir_ / "sp ace \"dq\" 'sq' $HOME `bt` \\back\\slash ;&|*?#()~<>=% tab\there nl\nhere";
  }

  // Writes the recording program at `path`.
  void WriteRecorder(const std::string& path) {
    // The recorder's parent folder may be the awkward folder, which has to be created first.
    ASSERT_THAT(MkdirAll(platform::DirName(path), 0755), IsOk());
    ASSERT_THAT(WriteFileAtomic(path,
                                "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$QV_RECORD.tmp\"\n"
                                "mv \"$QV_RECORD.tmp\" \"$QV_RECORD\"\n",
                                0755),
                IsOk());
  }

  // What the recorder received when gio launched `entry_path`: $0 and the arguments.
  std::vector<std::string> Launch(const std::string& entry_path) {
    qv::test::Finished gio =
        qv::test::RunProgram({"gio", "launch", entry_path}, {{"QV_RECORD", record_},
                                                             {"DISPLAY", std::nullopt},
                                                             {"WAYLAND_DISPLAY", std::nullopt},
                                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    EXPECT_EQ(gio.exit_status, 0) << gio.err;
    // The file is polled until it appears, because gio can return before the recorder has written
    // its record.
    EXPECT_TRUE(qv::test::Eventually([&] { return ReadFile(record_).ok(); })) << "the recorder never ran";
    Result<std::string> recorded = ReadFile(record_);
    if (!recorded.ok()) return {};
    std::vector<std::string> argv;
    for (std::string_view word : Split(*recorded, '\0')) argv.emplace_back(word);
    // Splitting on the final NUL leaves one empty piece, which is removed; an empty argument in
    // the middle is kept.
    if (!argv.empty() && argv.back().empty()) argv.pop_back();  // after the last terminator
    return argv;
  }

  qv::test::TempDir dir_;
  const std::string record_ = dir_ / "record";
};

TEST_F(GioLaunchTest, AutostartEntryStartsAnAwkwardPathWithTray) {
  // GLib looks the program up before expanding %%, so the executable's own
  // path is tested without a percent sign; arguments with one are below.
  std::string dir = AwkwardDir();
  // AwkwardDir contains exactly one '%', and this removes it.
  dir.erase(dir.find('%'), 1);
  const std::string executable = dir + "/qv agent's \"bin\"";
  WriteRecorder(executable);
  const std::string entry = dir_ / "com.quorvane.agent.desktop";
  ASSERT_THAT(WriteFileAtomic(entry, AutostartEntry(executable, true), 0644), IsOk());
  // $0 must be the executable's exact path, so the awkward characters in the path must survive the
  // launch.
  EXPECT_THAT(Launch(entry), testing::ElementsAre(executable, "tray"));
}

TEST_F(GioLaunchTest, ArgumentsWithPercentSignsAndQuotes) {
  const std::string recorder = dir_ / "bin/recorder";
  WriteRecorder(recorder);
  // "%u" is a field code and "%%" a literal percent to the launcher; both must arrive unchanged,
  // along with the empty argument and the trailing backslash.
  const std::vector<std::string> args = {"100%", "%u", "%%", AwkwardDir(), "", "a\"b'c", "back\\\\slashes\\"};
  std::vector<std::string> argv = {recorder};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string entry = dir_ / "args.desktop";
  ASSERT_THAT(
      WriteFileAtomic(entry, "[Desktop Entry]\nType=Application\nName=Args\nExec=" + DesktopExec(argv) + "\n", 0644),
      IsOk());
  // The whole argv, including $0, must match, so the number and order of arguments are checked as
  // well.
  EXPECT_EQ(Launch(entry), argv);
}

TEST(DesktopFileValidateTest, EntriesAreValid) {
  qv::test::TempDir dir;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    const std::string entry = dir / "com.quorvane.agent.desktop";
    // The executable path contains a space and a '$', so the validator sees a quoted Exec value.
    ASSERT_THAT(WriteFileAtomic(entry, AutostartEntry("/opt/Quorvane Agent/qv$agent", on), 0644), IsOk());
    qv::test::Finished check = qv::test::RunProgram({"desktop-file-validate", entry});
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    // Besides exiting with 0, the validator must print nothing, so warnings also fail the test.
    EXPECT_EQ(check.out + check.err, "");
  }
}

}  // namespace
}  // namespace qv::tray
