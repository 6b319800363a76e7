// A connection whose packets start to vanish (no FIN, no RST) must end the
// session within the socket limits, not after the kernel's quarter of an
// hour. The development service runs in a network namespace of its own
// behind a veth pair; taking its end of the pair down makes every packet
// disappear while both processes keep their sockets. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "agent/agent.h"
#include "devservice/devservice.h"
#include "testing/agent_support.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A namespace "qvNNN" holding veth end "qvbNNN" at 10.Y.X.2, reached from
// here through "qvaNNN" at 10.Y.X.1.
class Netns {
 public:
  Netns() {
    static int instances = 0;
    int n = instances++ % 10;
    std::string id = std::to_string(getpid() % 100000) + std::to_string(n);
    name_ = "qv" + id;
    near_ = "qva" + id;
    far_ = "qvb" + id;
    std::string net = "10." + std::to_string(200 + n) + "." + std::to_string(getpid() % 250) + ".";
    near_addr_ = net + "1";
    far_addr_ = net + "2";
    Run({"ip", "netns", "del", name_});  // left over from a killed run
    ok_ = Run({"ip", "netns", "add", name_}) &&
          Run({"ip", "link", "add", near_, "type", "veth", "peer", "name", far_}) &&
          Run({"ip", "link", "set", far_, "netns", name_}) &&
          Run({"ip", "addr", "add", near_addr_ + "/30", "dev", near_}) && Run({"ip", "link", "set", near_, "up"}) &&
          Run({"ip", "netns", "exec", name_, "ip", "addr", "add", far_addr_ + "/30", "dev", far_}) &&
          Run({"ip", "netns", "exec", name_, "ip", "link", "set", far_, "up"});
  }
  ~Netns() {
    Run({"ip", "link", "del", near_});
    Run({"ip", "netns", "del", name_});
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& FarAddr() const { return far_addr_; }

  // Runs `fn` on this thread inside the namespace: sockets and threads it
  // creates stay there.
  bool Inside(const std::function<void()>& fn) {
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (entered) {
      fn();
      entered = setns(self, CLONE_NEWNET) == 0;
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return entered;
  }

  // From now on every packet to or from the far end vanishes.
  bool Blackhole() { return Run({"ip", "netns", "exec", name_, "ip", "link", "set", far_, "down"}); }

 private:
  bool Run(std::vector<std::string> argv) {
    auto r = test::RunProgram(argv);
    if (r.exit_status == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    error_ = cmd + "failed: " + r.err;
    return false;
  }

  std::string name_, near_, far_, near_addr_, far_addr_;
  bool ok_ = false;
  std::string error_;
};

class DeadPeerTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeadPeerTest, SilentlyDeadConnectionEndsTheSession) {
  const bool pings = GetParam();
  Netns ns;
  if (!ns.ok()) {
    if (InCI()) FAIL() << "cannot build the network namespace: " << ns.error();
    GTEST_SKIP() << "cannot build the network namespace: " << ns.error();
  }
  devservice::DevService svc({.host = ns.FarAddr()});
  Error started;
  ASSERT_TRUE(ns.Inside([&] { started = svc.Start(); }));
  ASSERT_THAT(started, test::IsOk());
  std::string token = svc.AddDevice("dev-1");

  AgentSettings settings;
  settings.sync_interval = 1h;
  settings.initial_backoff = 1h;  // one session only
  settings.ping_interval = pings ? 300ms : 1h;
  settings.tcp_user_timeout = 2s;
  settings.keepalive_idle = 1s;
  settings.keepalive_interval = 1s;
  settings.keepalive_count = 2;
  auto log = std::make_shared<test::LogCapture>();
  std::string base = "http://" + ns.FarAddr() + ":" + std::to_string(svc.Port());
  auto agent = Agent::Create(std::make_shared<api::Client>(base, token, "v0.1.10"),
                             std::make_shared<test::FixedSpooler>(), Logger(log), settings);
  std::atomic<bool> connected{false};
  agent->SetStatusListener([&](const Status& s) { connected = s.connected; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [agent, ctx = ctx] { return agent->Run(ctx); });
  Defer stop([&, cancel = cancel] {
    cancel();
    run.wait();
  });

  ASSERT_TRUE(svc.WaitConnected(10s)) << ::testing::PrintToString(log->Lines());
  ASSERT_TRUE(log->WaitFor({"msg=connected"}, 10s));
  ASSERT_TRUE(ns.Blackhole()) << ns.error();
  auto dead_at = std::chrono::steady_clock::now();
  // The kernel alone would keep retransmitting for about 15 minutes.
  ASSERT_TRUE(log->WaitFor({"level=WARN", "msg=\"connection lost\""}, 20s));
  auto took = std::chrono::steady_clock::now() - dead_at;
  EXPECT_LT(took, 15s);
  EXPECT_EQ(log->Count({"connection lost", "timed out"}), 1) << log->Lines().back();
  EXPECT_FALSE(connected.load());
}

INSTANTIATE_TEST_SUITE_P(PingsOrIdle, DeadPeerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithPings" : "Idle"; });

}  // namespace
}  // namespace qv::agent
