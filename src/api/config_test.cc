/*
 * Tests the config file round trip, with a fresh temporary folder for each fixture test. The save
 * tests check exact bytes and permission bits. The load test walks a table of file contents to
 * expected values or error texts. The path lookup is driven through HOME and XDG_CONFIG_HOME. Each
 * fixture test writes files through Write and inspects them with Mode.
 */
#include "api/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "testing/matchers.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvcfg-XXXXXX";
    // mkdtemp creates the folder with mode 0700, and the later mode checks on dir_ rely on that.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Truncates any earlier file of that name, so LoadOutcomes can reuse one path for every case.
    std::ofstream(path) << text;
    return path;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Keeps only the permission bits, so files and folders compare against plain octal modes.
    return st.st_mode & 0777;
  }

  std::string dir_;
};

TEST_F(ConfigFile, SaveWritesTheFiveLineFormPrivately) {
  std::string path = dir_ + "/new/quorvane/agent.json";
  Config cfg{"https://api.example.com/", "dt_<secret>&", "dev-1"};
  ASSERT_TRUE(SaveConfig(path, cfg).ok());
  auto bytes = ReadFile(path);
  EXPECT_EQ(bytes.value(),
            "{\n"
            "  \"server_url\": \"https://api.example.com/\",\n"
            "  \"device_token\": \"dt_\\u003csecret\\u003e\\u0026\",\n"
            "  \"device_id\": \"dev-1\"\n"
            "}\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_ + "/new/quorvane"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/new"), 0700u);

  auto loaded = LoadConfig(path);
  ASSERT_THAT(loaded, test::IsOk());
  EXPECT_EQ(loaded.value().server_url, cfg.server_url);
  EXPECT_EQ(loaded.value().device_token, cfg.device_token);
  EXPECT_EQ(loaded.value().device_id, cfg.device_id);
}

TEST_F(ConfigFile, SaveReplacesAWiderOldFileAndLeavesNoTemporaries) {
  std::string path = Write("agent.json", "old");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveConfig(path, Config{"s", "t", ""}).ok());
  EXPECT_EQ(Mode(path), 0600u);
  // Exactly one entry left in the folder means no temporary file from the atomic replace remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(Mode(dir_), 0700u);  // an existing folder keeps its mode
}

TEST_F(ConfigFile, LoadOutcomes) {
  struct Case {
    std::string content;
    std::string error;  // with PATH for the file's path; empty for success
    Config want;
  } cases[] = {
      {R"({"server_url":"https://s","device_token":"t"})", "", {"https://s", "t", ""}},
      {R"({"SERVER_URL":"https://s","Device_Token":"t","device_id":null,"extra":[1]})", "", {"https://s", "t", ""}},
      {R"({"server_url":"https://s","device_token":""})", "PATH is missing server_url or device_token; re-enroll", {}},
      {"{}", "PATH is missing server_url or device_token; re-enroll", {}},
      {R"({"server_url":5,"device_token":"t"})",
       "parse PATH: json: cannot unmarshal number into field Config.server_url of type string",
       {}},
      {"", "parse PATH: unexpected end of JSON input", {}},
      {"{\"server_url\":\"https://s\",\"dev", "parse PATH: incomplete JSON", {}},
      {R"({"server_url":"https://s","device_token":"t"} trailing garbage)", "parse PATH: extra data", {}},
      {R"({"server_url":"https://s","device_token":"t"}{"server_url":"https://t"})", "parse PATH: extra data", {}},
      {"{\"server_url\":\"https://s\",\"device_token\":\"t\"}\n \t\n", "", {"https://s", "t", ""}},
  };
  // The second case expects keys to match without regard to case, a null field to stay empty and
  // unknown keys to be ignored. The last case expects trailing white space to be accepted.
  for (const auto& c : cases) {
    std::string path = Write("agent.json", c.content);
    auto got = LoadConfig(path);
    if (c.error.empty()) {
      ASSERT_THAT(got, test::IsOk()) << c.content;
      EXPECT_EQ(got.value().server_url, c.want.server_url);
      EXPECT_EQ(got.value().device_token, c.want.device_token);
      EXPECT_EQ(got.value().device_id, c.want.device_id);
      continue;
    }
    std::string want = c.error;
    // Replaces only the first PATH, which is the only one any expected text holds.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_THAT(got, test::ErrorText(want)) << c.content;
  }
}

TEST_F(ConfigFile, ReadErrorsComeBackUnchanged) {
  // These texts carry no "parse" prefix, because a read failure never reaches the JSON step.
  EXPECT_EQ(LoadConfig(dir_ + "/missing.json").error().text(),
            "open " + dir_ + "/missing.json: no such file or directory");
  EXPECT_EQ(LoadConfig(dir_).error().text(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(LoadConfig("").error().text(), "open : no such file or directory");
}

TEST(DefaultConfigPath, FollowsTheUserConfigFolder) {
  const char* saved = getenv("HOME");
  std::string home = saved ? saved : "";
  const char* xdg = getenv("XDG_CONFIG_HOME");
  std::string saved_xdg = xdg ? xdg : "";
  // XDG_CONFIG_HOME is removed so that HOME alone decides the folder. A HOME with a trailing slash
  // still yields single slashes in the joined path.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/ann/", 1);
  auto path = DefaultConfigPath();
#ifdef __APPLE__
  EXPECT_EQ(path.value(), "/home/ann/Library/Application Support/quorvane/agent.json");
#else
  EXPECT_EQ(path.value(), "/home/ann/.config/quorvane/agent.json");
#endif
  setenv("HOME", "", 1);
#ifdef __APPLE__
  EXPECT_THAT(DefaultConfigPath(), test::ErrorText("resolve user config dir: $HOME is not defined"));
#else
  EXPECT_THAT(DefaultConfigPath(),
              test::ErrorText("resolve user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined"));
#endif
  setenv("HOME", home.c_str(), 1);
  // XDG_CONFIG_HOME is set back only if it existed before the test.
  if (xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace qv::api
