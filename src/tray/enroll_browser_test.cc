// The enrollment page in a real browser: Debian's chromium, driven headless
// by tests/browser/enroll_page.mjs, against the development service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/config.h"
#include "api/http.h"
#include "base/strings.h"
#include "devservice/devservice.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tray/enroller.h"

namespace qv::tray {
namespace {

using ::testing::HasSubstr;

// Reads the whole file; a missing file gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the permission, setuid, setgid and sticky bits. A failed stat fails the test and leaves
// the zeroed mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs the Node script against the enroller's page in headless Chromium, feeding it the valid
// token the service issued. The script's exit status and stdout are the only result read from it.
TEST(EnrollBrowserTest, BlankWrongAndGoodTokens) {
  api::InitHttp();
  devservice::DevService service;
  ASSERT_THAT(service.Start(), test::IsOk());
  const std::string token = service.IssueEnrollmentToken();

  test::TempDir dir;
  const std::string config_path = dir / "quorvane/agent.json";
  Enroller enroller({service.BaseURL() + "/", config_path, "v0.1.10", "browser-host"});
  Result<std::string> url = enroller.Start(Context::Background());
  ASSERT_TRUE(url.ok()) << url.error().text();

  std::filesystem::create_directories(QV_BROWSER_OUTPUT);
  test::Subprocess browser({QV_NODE, QV_BROWSER_SCRIPT, *url, token, QV_BROWSER_OUTPUT},
                           {{"QV_CHROMIUM", QV_CHROMIUM}});
  test::Finished run = browser.Wait(std::chrono::minutes(3));
  ASSERT_EQ(run.exit_status, 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;

  // The script prints the device id the success view showed.
  std::string shown(TrimWhitespace(run.out));
  ASSERT_THAT(shown, ::testing::StartsWith("enrolled "));
  // 9 is the length of "enrolled ", leaving just the device id.
  shown = shown.substr(9);

  // Only the wrong and the good token reached the service.
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr("\"token\":\"qve_wrong_token\""));
  EXPECT_THAT(requests[1].body, HasSubstr("\"token\":\"" + token + "\""));

  // The enroller hands over the config once; the second TryTake must come back empty.
  std::optional<api::Config> delivered = enroller.Done()->TryTake();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->device_id, shown);
  EXPECT_EQ(delivered->server_url, service.BaseURL() + "/");
  EXPECT_FALSE(delivered->device_token.empty());
  EXPECT_EQ(enroller.Done()->TryTake(), std::nullopt);

  // The config file holds exactly the delivered config, readable only by its owner (0600) in a
  // folder that is 0700.
  EXPECT_EQ(Slurp(config_path), api::EncodeConfig(*delivered));
  EXPECT_EQ(ModeOf(config_path), 0600);
  EXPECT_EQ(ModeOf(dir / "quorvane"), 0700);
  enroller.Stop();
}

}  // namespace
}  // namespace qv::tray
