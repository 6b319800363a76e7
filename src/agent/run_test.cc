// The run loop against the development service: printer sync, a revoked
// device, the back-off between failed connection attempts and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "base/mutex.h"
#include "devservice/devservice.h"
#include "testing/agent_support.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::FixedSpooler;
using test::IsOk;
using test::LogCapture;

// A 401 body carrying the invalid_device_token code; the periodic-sync test scripts the printers
// route with it and then looks for that code in the warning line, so the code string must stay in
// the body.
constexpr char kRevokedBody[] =
    R"({"error":{"type":"authentication_error","code":"invalid_device_token","message":"device token is invalid or revoked"}})";

// Builds a DiscoveredPrinter in field order: name, state, capabilities. Capabilities may be
// nullopt or an empty object; the sync test shows both are sent without a "capabilities" key.
cups::DiscoveredPrinter Printer(std::string name, std::string state, std::optional<json::Object> caps) {
  return {std::move(name), std::move(state), std::move(caps)};
}

class RunTest : public ::testing::Test {
 protected:
  // Start must succeed before AddDevice and BaseURL are used, so ASSERT_THAT ends SetUp on
  // failure; the token registered here is the one every MakeAgent client presents.
  void SetUp() override {
    ASSERT_THAT(svc_.Start(), test::IsOk());
    token_ = svc_.AddDevice("dev-1");
    log_ = std::make_shared<LogCapture>();
  }

  // Each agent gets its own client against the service with the device token and a fixed version,
  // a FixedSpooler that reports exactly `printers`, and a logger writing into log_ so tests can
  // wait for and count lines.
  std::shared_ptr<Agent> MakeAgent(std::vector<cups::DiscoveredPrinter> printers, AgentSettings settings = {}) {
    auto client = std::make_shared<api::Client>(svc_.BaseURL(), token_, "v0.1.10");
    return Agent::Create(client, std::make_shared<FixedSpooler>(std::move(printers)), Logger(log_),
                         std::move(settings));
  }

  // Runs the agent on a thread of its own until the test cancels it.
  std::future<Error> Start(const std::shared_ptr<Agent>& agent) {
    // The agent is captured by shared_ptr so it outlives the worker thread. A future from
    // std::async blocks in its destructor until Run returns, so a test that starts a run must
    // cancel ctx_ before the future goes out of scope.
    return std::async(std::launch::async, [agent, ctx = ctx_] { return agent->Run(ctx); });
  }

  // Matches the recorded request target exactly, so a query string or a base path in front would
  // not count.
  int RequestsTo(const std::string& path) {
    int n = 0;
    for (const auto& r : svc_.Requests()) n += r.target == path ? 1 : 0;
    return n;
  }

  devservice::DevService svc_;
  std::string token_;
  std::shared_ptr<LogCapture> log_;
  // Declared before ctx_ so it is built first; ctx_ copies its context, and calling cancel_.second
  // cancels ctx_ and every copy handed to Run.
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background());
  Context ctx_ = cancel_.first;
};

// Run is called on the test thread because a revoked device ends it by itself. One printers
// request and no ws or scales requests show the run stops at the first sync's refusal, before
// uploading scales or connecting.
TEST_F(RunTest, InitialSyncRefusedAsRevokedEndsRunBeforeAnyConnection) {
  svc_.RevokeDevice(token_);
  auto agent = MakeAgent({});
  Error err = agent->Run(ctx_);
  EXPECT_TRUE(err.Is(ErrRevoked()));
  EXPECT_EQ(err.text(), "device was revoked; re-enroll with a new enrollment token");
  EXPECT_EQ(RequestsTo("/v1/agent/printers"), 1);
  EXPECT_EQ(RequestsTo("/v1/agent/ws"), 0);
  EXPECT_EQ(RequestsTo("/v1/agent/scales"), 0);
  cancel_.second();
}

TEST_F(RunTest, SyncSendsThePrintersInOrderAndPublishesTheCount) {
  json::Object caps;
  caps["color"] = true;
  auto agent = MakeAgent({Printer("Office", "online", caps), Printer("Lab", "offline", std::nullopt),
                          Printer("Empty caps", "online", json::Object())});
  // Starts at -1 so "no status yet" differs from a count of zero; atomic because the listener runs
  // on the agent's thread.
  std::atomic<int> printers{-1};
  agent->SetStatusListener([&](const Status& s) { printers = s.printers; });
  auto run = Start(agent);
  // The session opens once the initial sync has returned: stopping earlier
  // would end that sync.
  ASSERT_TRUE(svc_.WaitConnected(30s));
  EXPECT_EQ(svc_.LastPrinters(),
            R"({"printers":[{"system_name":"Office","state":"online","capabilities":{"color":true}},)"
            R"({"system_name":"Lab","state":"offline"},{"system_name":"Empty caps","state":"online"}]})");
  EXPECT_EQ(svc_.LastScales(), R"({"scales":[]})");
  EXPECT_EQ(printers.load(), 3);
  cancel_.second();
  EXPECT_THAT(run.get(), IsOk());
  EXPECT_EQ(log_->Count({"initial sync failed"}), 0);
}

// The test takes the scales upload as the sign that the printers upload before it has already been
// recorded.
TEST_F(RunTest, EmptyPrinterListIsAnEmptyArray) {
  auto agent = MakeAgent({});
  auto run = Start(agent);
  ASSERT_TRUE(Eventually([&] { return svc_.LastScales().has_value(); }));
  EXPECT_EQ(svc_.LastPrinters(), R"({"printers":[]})");
  cancel_.second();
  EXPECT_THAT(run.get(), IsOk());
}

// The 50 ms interval makes the sync repeat quickly. Waiting for a count of 1 first ensures the
// initial sync succeeded before the route turns to 401; refused at the initial sync, Run would end
// as revoked instead.
TEST_F(RunTest, PeriodicSyncRefusedIsOnlyLogged) {
  AgentSettings settings;
  settings.sync_interval = 50ms;
  auto agent = MakeAgent({Printer("P", "online", std::nullopt)}, settings);
  std::atomic<int> printers{-1};
  agent->SetStatusListener([&](const Status& s) { printers = s.printers; });
  auto run = Start(agent);
  ASSERT_TRUE(Eventually([&] { return printers.load() == 1; }));
  svc_.ScriptRoute("/v1/agent/printers", devservice::Script{.status = 401, .body = kRevokedBody});
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"sync failed\"", "invalid_device_token"}, 10s));
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);  // still running
  EXPECT_EQ(printers.load(), 1);                                // the last accepted count stays
  cancel_.second();
  EXPECT_THAT(run.get(), IsOk());
}

TEST_F(RunTest, InitialSyncFailureIsLoggedAndTheAgentConnectsAnyway) {
  // With times = 1 only the first printers request gets the 500, so just the initial sync fails.
  svc_.ScriptRoute("/v1/agent/printers", devservice::Script{.status = 500, .body = "{}", .times = 1});
  auto agent = MakeAgent({});
  auto run = Start(agent);
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"initial sync failed\""}, 10s));
  EXPECT_TRUE(Eventually([&] { return RequestsTo("/v1/agent/ws") > 0; }));
  cancel_.second();
  EXPECT_THAT(run.get(), IsOk());
}

// The waits between failed attempts, with the jitter draw replaced so the
// exact values show: c runs 1, 2, 4, 8, 16, 30, 30 ... s.
TEST_F(RunTest, BackoffDoublesToThirtySecondsWithinHalfOpenWindows) {
  svc_.RefuseHandshakes(503);
  Mutex mu;
  std::vector<Duration> waits;
  std::atomic<int64_t> draws{0};
  AgentSettings settings;
  // Alternate the lowest and the highest draw of each window.
  settings.draw = [&](int64_t n) { return draws.fetch_add(1) % 2 == 0 ? int64_t{0} : n - 1; };
  // Records each wait and on the ninth both cancels the run and returns true, which ends Run with
  // no error. Worked value: the second wait has c = 2 s and a highest draw, so it is 1 s + 1 s - 1
  // ns.
  settings.sleep = [&](const Context&, Duration d) {
    MutexLock lock(mu);
    waits.push_back(d);
    if (waits.size() == 9) cancel_.second();
    return waits.size() == 9;
  };
  auto agent = MakeAgent({}, settings);
  EXPECT_THAT(agent->Run(ctx_), IsOk());

  std::vector<std::chrono::seconds> cs = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  MutexLock lock(mu);
  ASSERT_EQ(waits.size(), cs.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    Duration half = std::chrono::nanoseconds(cs[i]) / 2;
    Duration want = i % 2 == 0 ? half : half + half - 1ns;
    EXPECT_EQ(waits[i], want) << "attempt " << i;
  }
  // Each refused handshake is one ws request and one "connection lost" warning, hence nine of each
  // for nine waits.
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"connection lost\""}), 9);
  EXPECT_EQ(RequestsTo("/v1/agent/ws"), 9);
}

TEST_F(RunTest, CancelDuringBackoffWaitEndsRunWithoutError) {
  svc_.RefuseHandshakes(503);
  AgentSettings settings;
  // A 600 s wait would outlast the test, so Run can only return promptly if the wait ends on
  // cancellation; one ws request shows no second attempt followed.
  settings.initial_backoff = 600s;
  auto agent = MakeAgent({}, settings);
  auto run = Start(agent);
  ASSERT_TRUE(log_->WaitFor({"connection lost"}, 10s));
  cancel_.second();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(run.get(), IsOk());
  EXPECT_EQ(RequestsTo("/v1/agent/ws"), 1);
}

TEST(BackoffJitterTest, DrawsSpreadOverTheWindowWithTheRealGenerator) {
  AgentSettings settings;
  std::vector<Duration> waits;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel function is copied by init-capture because C++17 lambdas cannot capture a
  // structured binding.
  settings.sleep = [&, cancel = cancel](const Context&, Duration d) {
    waits.push_back(d);
    if (waits.size() == 200) cancel();
    return waits.size() == 200;
  };
  // With a 1 s maximum every wait falls in the last window, so all 200 draws come from [500 ms,
  // 1000 ms).
  settings.max_backoff = 1s;  // every window is [0.5 s, 1 s)
  // The client points at a loopback port nothing is expected to listen on, so every attempt fails
  // and each failure adds one wait.
  auto agent = Agent::Create(std::make_shared<api::Client>("http://127.0.0.1:1", "t", ""),
                             std::make_shared<FixedSpooler>(), Logger(std::make_shared<LogCapture>()), settings);
  EXPECT_THAT(agent->Run(ctx), IsOk());
  ASSERT_EQ(waits.size(), 200u);
  std::set<Duration> distinct(waits.begin(), waits.end());
  // With the real generator, more than 150 distinct values among 200 waits show the draw spreads
  // across the window.
  EXPECT_GT(distinct.size(), 150u);
  for (Duration w : waits) {
    EXPECT_GE(w, 500ms);
    EXPECT_LT(w, 1000ms);
  }
}

}  // namespace
}  // namespace qv::agent
