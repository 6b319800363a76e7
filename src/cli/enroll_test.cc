/*
 * Runs the enroll subcommand against a local development service and checks the written
 * configuration, the request sent and every refusal path. Each test gets a fresh service and
 * temporary HOME; Enroll prepends the program and subcommand and hands both output streams to a
 * secret scanner. TearDown then registers every enrollment token seen in requests and every device
 * token in saved .json files as secrets, so any test that printed a credential fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/config.h"
#include "devservice/devservice.h"
#include "platform/process_info.h"
#include "testing/matchers.h"
#include "testing/secrets.h"
#include "testing/subprocess.h"

namespace qv::cli {
namespace {

using devservice::DevService;
using devservice::Script;
using test::RunProgram;

// Reads the whole file; a missing file reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class EnrollCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(service_.Start(), test::IsOk());
    // The conf subfolder does not exist yet, so a successful save must create it.
    config_ = dir_ / "conf/agent.json";
  }

  // No enrollment or device token reaches what the command printed.
  void TearDown() override {
    for (const auto& r : service_.Requests()) {
      if (auto token = EnrollmentToken(r)) secrets_.AddSecret(*token);
    }
    std::error_code ec;
    // With the error_code constructor an unopenable folder sets ec and the loop runs zero times
    // instead of throwing.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path(), ec)) {
      if (e.path().extension() != ".json") continue;
      auto saved = api::LoadConfig(e.path().string());
      if (saved.ok() && !saved.value().device_token.empty()) secrets_.AddSecret(saved.value().device_token);
    }
    secrets_.ExpectNone();
  }

  test::Finished Enroll(std::vector<std::string> args) {
    args.insert(args.begin(), {QVAGENT_BIN, "enroll"});
    // XDG_CONFIG_HOME is unset so the default config path follows the temporary HOME.
    auto r = RunProgram(args, {{"HOME", dir_.Path()}, {"XDG_CONFIG_HOME", std::nullopt}});
    secrets_.AddText("standard output", r.out);
    secrets_.AddText("standard error", r.err);
    return r;
  }

  // The enrollment token a request carried, if any.
  static std::optional<std::string> EnrollmentToken(const devservice::RecordedRequest& r) {
    // Finds the token by text in the JSON body; 9 is the length of the searched prefix, the quoted
    // key, colon and opening quote.
    size_t at = r.body.find("\"token\":\"");
    if (at == std::string::npos) return std::nullopt;
    at += 9;
    std::string token = r.body.substr(at, r.body.find('"', at) - at);
    // Values under six characters, such as an empty token, are not registered as secrets.
    if (token.size() < 6) return std::nullopt;
    return token;
  }

  test::SecretScan secrets_;

  DevService service_;
  test::TempDir dir_;
  std::string config_;
};

TEST_F(EnrollCommand, WritesTheConfigurationThenRefusesToEnrollAgain) {
  const std::string token = service_.IssueEnrollmentToken();
  // The trailing slash checks both that the saved URL keeps it and that request paths drop it.
  const std::string server = service_.BaseURL() + "/";
  // Words left over after the options are ignored by the command.
  auto r = Enroll({"-server", server, "-token", token, "-config", config_, "extra", "args"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto saved = api::LoadConfig(config_);
  ASSERT_THAT(saved, test::IsOk());
  EXPECT_EQ(saved.value().server_url, server);  // trailing slash kept
  EXPECT_FALSE(saved.value().device_token.empty());
  EXPECT_EQ(r.out, "enrolled as " + saved.value().device_id + "; config written to " + config_ +
                       "\nstart the agent with: qvagent run\n");
  // The file's bytes equal the encoding of what it loads as, so nothing extra is written.
  EXPECT_EQ(Slurp(config_), api::EncodeConfig(saved.value()));

  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/agent/enroll");  // trailing slash dropped for requests
  auto host = platform::HostName().value_or("");
  // Keys appear in alphabetical order; hostname is left out when empty and the OS version is sent
  // empty.
  std::string want = "{\"agent_version\":\"v0.1.10\",";
  if (!host.empty()) want += "\"hostname\":\"" + host + "\",";
#ifdef __APPLE__
  want += "\"os\":{\"family\":\"darwin\",\"version\":\"\"},\"token\":\"" + token + "\"}";
#else
  want += "\"os\":{\"family\":\"linux\",\"version\":\"\"},\"token\":\"" + token + "\"}";
#endif
  EXPECT_EQ(requests[0].body, want);

  // The second run refuses before any request, and leaves the file alone.
  auto again = Enroll({"-server", server, "-token", service_.IssueEnrollmentToken(), "-config", config_});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "qvagent: " + config_ + " already holds an enrollment; remove it to re-enroll\n");
  EXPECT_EQ(again.out, "");
  // The count is unchanged: the existing-enrollment refusal comes before contacting the service.
  EXPECT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(Slurp(config_), api::EncodeConfig(saved.value()));

  // Without -token nothing else is looked at, not even the existing enrollment.
  auto missing = Enroll({"-server", server, "-config", config_});
  // The token check comes before the existing-enrollment check, so this fails on -token although
  // the file exists.
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "qvagent: -token is required\n");
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(EnrollCommand, RefusedTokensWriteNothing) {
  const std::string token = service_.IssueEnrollmentToken();
  // The first run spends the token on another path, so the second run reaches the service instead
  // of being refused for an existing file.
  ASSERT_EQ(Enroll({"-server", service_.BaseURL(), "-token", token, "-config", dir_ / "first.json"}).exit_status, 0);

  auto spent = Enroll({"-server", service_.BaseURL(), "-token", token, "-config", config_});
  EXPECT_EQ(spent.exit_status, 1);
  EXPECT_EQ(spent.err, "qvagent: enroll: enrollment token is invalid or already used (invalid_enrollment_token)\n");
  EXPECT_EQ(spent.out, "");
  EXPECT_FALSE(Exists(config_));

  // The token goes out exactly as typed.
  service_.ClearRequests();
  // Spaces around the token are kept, and the service refuses the padded value.
  auto blanks = Enroll({"-server", service_.BaseURL(), "-token", " " + token + " ", "-config", config_});
  EXPECT_EQ(blanks.exit_status, 1);
  ASSERT_EQ(service_.Requests().size(), 1u);
  EXPECT_NE(service_.Requests()[0].body.find("\"token\":\" " + token + " \""), std::string::npos);

  // A successful answer without a device token is a failure too.
  service_.ScriptRoute("/v1/agent/enroll",
                       Script{.status = 201, .body = R"({"device_token":"","device":{"id":"d1"}})"});
  auto empty = Enroll({"-server", service_.BaseURL(), "-token", "qve_any", "-config", config_});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.err, "qvagent: enroll: the service returned no device token\n");
  EXPECT_EQ(empty.out, "");
  EXPECT_FALSE(Exists(config_));

  // Nothing answers on this loopback port; the error text begins with the method and full URL of
  // the failed request.
  auto unreachable = Enroll({"-server", "http://127.0.0.1:1", "-token", "qve_any", "-config", config_});
  EXPECT_EQ(unreachable.exit_status, 1);
  EXPECT_EQ(unreachable.err.rfind("qvagent: enroll: Post \"http://127.0.0.1:1/v1/agent/enroll\": ", 0), 0u)
      << unreachable.err;
}

TEST_F(EnrollCommand, DamagedOrIncompleteConfigurationIsReplaced) {
  // An incomplete JSON and a non-JSON file both fail to load, so enroll treats them as no
  // enrollment and overwrites them.
  for (const std::string content : {"{\"server_url\":\"http://x\"}", "not json"}) {
    SCOPED_TRACE(content);
    std::string path = dir_ / "agent.json";
    std::ofstream(path) << content;
    auto r = Enroll({"-server", service_.BaseURL(), "-token", service_.IssueEnrollmentToken(), "-config", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(api::LoadConfig(path).ok());
    std::remove(path.c_str());
  }
}

TEST_F(EnrollCommand, ChecksComeInOrder) {
  // -token first: even without a resolvable config folder.
  auto r = RunProgram({QVAGENT_BIN, "enroll", "-server", service_.BaseURL()},
                      {{"HOME", ""}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "qvagent: -token is required\n");

  // The path check fails before any request, as the empty request list confirms.
  auto no_path = RunProgram({QVAGENT_BIN, "enroll", "-server", service_.BaseURL(), "-token", "qve_x"},
                            {{"HOME", ""}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(no_path.exit_status, 1);
  EXPECT_EQ(no_path.err, "qvagent: could not resolve a config path; pass -config\n");
  EXPECT_TRUE(service_.Requests().empty());

  // The default path follows the user's folders.
  auto by_default = Enroll({"-server", service_.BaseURL(), "-token", service_.IssueEnrollmentToken()});
  EXPECT_EQ(by_default.exit_status, 0) << by_default.err;
#ifndef __APPLE__
  // On Linux the default follows HOME to .config/quorvane.
  EXPECT_TRUE(Exists(dir_ / ".config/quorvane/agent.json"));
#endif

  // The token is spent when the file cannot be written.
  std::ofstream(dir_ / "plain-file") << "x";
  // A path under a plain file cannot be created; the service has already accepted the token by the
  // time the save fails.
  auto unwritable = Enroll({"-server", service_.BaseURL(), "-token", service_.IssueEnrollmentToken(), "-config",
                            dir_ / "plain-file/agent.json"});
  EXPECT_EQ(unwritable.exit_status, 1);
  EXPECT_EQ(unwritable.err.rfind("qvagent: save config: ", 0), 0u) << unwritable.err;
  EXPECT_EQ(unwritable.out, "");
}

TEST_F(EnrollCommand, OptionSummary) {
  auto help = Enroll({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  // The option summary shows the default server and the token prefix.
  EXPECT_NE(help.err.find("  -server string\n    \tQuorvane API base URL (default \"https://api.quorvane.com\")\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("  -token string\n    \tsingle-use enrollment token (qve_...)\n"), std::string::npos);

  // A misspelt option stops with status 2 before any request is made.
  auto bad = Enroll({"-tokn", "x"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -tokn");
  EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace
}  // namespace qv::cli
