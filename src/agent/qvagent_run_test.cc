// `qvagent run` as a process against the development service, with stand-in
// CUPS tools that list a few printers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "devservice/devservice.h"
#include "testing/matchers.h"
#include "testing/secrets.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

void WriteTool(const test::TempDir& bin, const std::string& name, const std::string& script) {
  std::ofstream(bin / name) << "#!/bin/sh\n" << script;
  chmod((bin / name).c_str(), 0755);
}

class QvagentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(svc_.Start(), test::IsOk());
    token_ = svc_.AddDevice("dev-1");
    secrets_.AddSecret(token_);
    WriteTool(bin_, "lpstat",
              "printf 'printer Office is idle.  enabled since Wed 16 Dec 2026 10:00:00\\n'\n"
              "printf 'printer Lab disabled since Wed 16 Dec 2026 10:00:00 -\\n'\n");
    WriteTool(bin_, "lp", "exit 0\n");
    WriteTool(bin_, "lpoptions", "printf 'Duplex/2-Sided: *None DuplexNoTumble\\n'\n");
    // Trailing slashes on the stored URL must not reach the gateway path.
    std::ofstream(dir_ / "agent.json") << R"({"server_url":")" << svc_.BaseURL() << R"(///","device_token":")" << token_
                                       << R"(","device_id":"dev-1"})";
  }

  // The device token reaches no log line and no message.
  void TearDown() override {
    for (const auto& p : runs_) secrets_.AddText("the agent's log", p->Err());
    for (const auto& m : svc_.Messages()) secrets_.AddText("a message", m.text);
    secrets_.ExpectNone();
  }

  std::shared_ptr<test::Subprocess> Start() {
    runs_.push_back(
        std::make_shared<test::Subprocess>(std::vector<std::string>{QVAGENT_BIN, "run", "-config", dir_ / "agent.json"},
                                           std::map<std::string, std::optional<std::string>>{{"PATH", bin_.Path()}}));
    return runs_.back();
  }

  devservice::DevService svc_;
  std::string token_;
  test::TempDir dir_, bin_;
  std::vector<std::shared_ptr<test::Subprocess>> runs_;
  test::SecretScan secrets_;
};

TEST_F(QvagentRunTest, ConnectsSyncsReconnectsAndStopsCleanlyOnSigterm) {
  auto p = Start();
  ASSERT_TRUE(svc_.WaitConnected(20s)) << p->Err();
  EXPECT_TRUE(p->WaitForErr("msg=connected device_id=dev-1", 10s)) << p->Err();
  EXPECT_NE(p->Err().find("level=INFO msg=starting version=v0.1.10 server=" + svc_.BaseURL() + "/// device_id=dev-1\n"),
            std::string::npos)
      << p->Err();
  auto printers = svc_.LastPrinters();
  ASSERT_TRUE(printers.has_value());
  EXPECT_NE(printers->find(R"("system_name":"Office","state":"online")"), std::string::npos) << *printers;
  EXPECT_NE(printers->find(R"("system_name":"Lab","state":"offline")"), std::string::npos) << *printers;
  bool upgraded = false;
  for (const auto& r : svc_.Requests()) upgraded = upgraded || r.target == "/v1/agent/ws";
  EXPECT_TRUE(upgraded);

  svc_.Drop();
  ASSERT_TRUE(svc_.WaitConnected(20s, 2)) << p->Err();
  p->Signal(SIGTERM);
  auto done = p->Wait(20s);
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_EQ(done.err.find("qvagent:"), std::string::npos) << done.err;
}

TEST_F(QvagentRunTest, SigtermDuringTheBackoffWaitExitsZero) {
  svc_.RefuseHandshakes(503);
  auto p = Start();
  ASSERT_TRUE(p->WaitForErr("msg=\"connection lost\"", 20s)) << p->Err();
  p->Signal(SIGTERM);
  auto done = p->Wait(20s);
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_EQ(done.err.find("qvagent:"), std::string::npos) << done.err;
}

TEST_F(QvagentRunTest, TerminalConditionsExitOneWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(devservice::DevService&)> act;  // once connected; or before, when `refuse`
    bool refuse;
    std::string line;
  };
  Case cases[] = {
      {"4000", [](devservice::DevService& s) { s.Close(4000); }, false,
       "qvagent: another agent connected for this device\n"},
      {"4001", [](devservice::DevService& s) { s.Close(4001); }, false,
       "qvagent: device was revoked; re-enroll with a new enrollment token\n"},
      {"401", [](devservice::DevService& s) { s.RefuseHandshakes(401); }, true,
       "qvagent: device was revoked; re-enroll with a new enrollment token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.RefuseHandshakes(0);
    if (c.refuse) c.act(svc_);
    int before = svc_.Connections();
    auto p = Start();
    if (!c.refuse) {
      ASSERT_TRUE(svc_.WaitConnected(20s, before + 1)) << p->Err();
      c.act(svc_);
    }
    auto done = p->Wait(20s);
    EXPECT_EQ(done.exit_status, 1) << done.err;
    ASSERT_GE(done.err.size(), c.line.size());
    EXPECT_EQ(done.err.substr(done.err.size() - c.line.size()), c.line) << done.err;
  }
}

}  // namespace
}  // namespace qv
