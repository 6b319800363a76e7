// The gateway session against the development service over real sockets.
#include "agent/session.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <regex>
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
using devservice::RecordedMessage;
using test::Eventually;
using test::FixedSpooler;
using test::IsOk;
using test::LogCapture;
using test::RecordingRunner;
using test::StartedJob;

// What a runner reports...
const JobReport kSent{.status = gateway::JobStatus::kSent};
// The completion_confidence set here must come back in the Succeeded payload the service receives.
const JobReport kSucceeded{.status = gateway::JobStatus::kSucceeded, .completion_confidence = "spooler"};
// A failed report with the spool_error code and the caller's message; the stall tests pass an 8 MB
// message so its write cannot finish.
JobReport FailedReport(std::string message) {
  return {.status = gateway::JobStatus::kFailed, .error = gateway::JobStatusError{"spool_error", std::move(message)}};
}

// ... and the job.status payloads the service should get for it.
gateway::JobStatusData Sent(const std::string& id) { return {id, "sent", std::nullopt, std::nullopt}; }
gateway::JobStatusData Succeeded(const std::string& id) { return {id, "succeeded", std::nullopt, "spooler"}; }
gateway::JobStatusData Failed(const std::string& id, std::string message) {
  return {id, "failed", gateway::JobStatusError{"spool_error", std::move(message)}, std::nullopt};
}

// The exact text written for a job.status envelope, so tests compare recorded messages by string
// equality; value() throws if NewMessage fails.
std::string StatusWire(const gateway::JobStatusData& d) {
  return gateway::EncodeWire(gateway::NewMessage("job.status", d).value());
}

// A minimal inline-PDF dispatch for job `id` on printer "Office" with one copy.
std::string DispatchData(const std::string& id) {
  return R"({"job_id":")" + id + R"(","printer_id":"p","printer_system_name":"Office","copies":1,)" +
         R"("content":{"format":"pdf","inline":true}})";
}

// Timers short enough for tests; pings out of the way unless a test wants them.
AgentSettings FastSettings() {
  // Hour-long ping and sync intervals keep pings and periodic syncs out of the recorded messages;
  // a 10 to 40 ms back-off makes reconnects quick.
  AgentSettings s;
  s.ping_interval = 1h;
  s.sync_interval = 1h;
  s.initial_backoff = 10ms;
  s.max_backoff = 40ms;
  s.write_timeout = 2s;
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  // Tests that need service options call StartService again, which replaces this service and its
  // device token.
  void SetUp() override { StartService({}); }

  // The token is fetched again because a new service knows only the devices added to it.
  void StartService(devservice::Options options) {
    svc_ = std::make_unique<devservice::DevService>(options);
    ASSERT_THAT(svc_->Start(), test::IsOk());
    token_ = svc_->AddDevice("dev-1");
  }

  // Cancels and waits for the run so the agent thread does not outlive svc_. valid() is false when
  // no run was started or WaitRun already took its result.
  void TearDown() override {
    cancel_.second();
    if (run_.valid()) run_.wait();
  }

  // agent_ is kept so tests can call Report on it; statuses are recorded under mu_ because the
  // listener runs on the agent's threads.
  std::shared_ptr<Agent> MakeAgent(AgentSettings settings = FastSettings(), std::string version = "v0.1.10") {
    auto client = std::make_shared<api::Client>(svc_->BaseURL(), token_, std::move(version));
    agent_ = Agent::Create(client, std::make_shared<FixedSpooler>(), Logger(log_), std::move(settings));
    agent_->SetJobRunner(runner_.AsJobRunner());
    agent_->SetStatusListener([this](const Status& s) {
      MutexLock lock(mu_);
      statuses_.push_back(s);
    });
    return agent_;
  }

  void StartAgent(AgentSettings settings = FastSettings(), std::string version = "v0.1.10") {
    auto agent = MakeAgent(std::move(settings), std::move(version));
    run_ = std::async(std::launch::async, [agent, ctx = cancel_.first] { return agent->Run(ctx); });
  }

  // Bounds the wait so a hung run fails the test with an error instead of blocking; get() leaves
  // run_ invalid, which TearDown checks.
  Error WaitRun(std::chrono::milliseconds limit = 10s) {
    if (run_.wait_for(limit) != std::future_status::ready) return Error::New("Run did not return");
    return run_.get();
  }

  // Filters by connection number and by a substring match on the type field, without decoding the
  // message.
  std::vector<RecordedMessage> MessagesOf(int connection, const std::string& type) {
    std::vector<RecordedMessage> out;
    for (const auto& m : svc_->Messages()) {
      if (m.connection == connection && m.text.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  // The first recorded request with an Upgrade header is the websocket handshake.
  std::optional<devservice::RecordedRequest> Upgrade() {
    for (const auto& r : svc_->Requests()) {
      if (r.Header("Upgrade")) return r;
    }
    return std::nullopt;
  }

  // True only when the latest reported status says connected; no status yet counts as not
  // connected.
  bool Connected() {
    MutexLock lock(mu_);
    return !statuses_.empty() && statuses_.back().connected;
  }

  // The job the runner got for `id`.
  StartedJob JobOf(const std::string& id, size_t started) {
    // WaitStarted waits until at least `started` jobs have begun, then the job is picked by id; if
    // none matches, the test fails and an empty job comes back.
    for (const auto& j : runner_.WaitStarted(started)) {
      if (j.dispatch.job_id == id) return j;
    }
    ADD_FAILURE() << "job " << id << " never started";
    return {};
  }

  std::unique_ptr<devservice::DevService> svc_;
  std::string token_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  RecordingRunner runner_;
  std::shared_ptr<Agent> agent_;
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background());
  std::future<Error> run_;
  Mutex mu_;
  std::vector<Status> statuses_ GUARDED_BY(mu_);
};

TEST_F(SessionTest, HandshakeCarriesTokenAndVersionAndTheWelcomeIsLogged) {
  StartAgent();
  ASSERT_TRUE(svc_->WaitConnected(10s));
  auto req = Upgrade();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/v1/agent/ws");
  EXPECT_EQ(req->Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(req->Header("X-Quorvane-Agent-Version"), "v0.1.10");
  EXPECT_EQ(req->Header("Host"), "127.0.0.1:" + std::to_string(svc_->Port()));
  // The handshake offers no subprotocol and no extension.
  EXPECT_FALSE(req->Header("Sec-WebSocket-Protocol").has_value());
  EXPECT_FALSE(req->Header("Sec-WebSocket-Extensions").has_value());
  EXPECT_TRUE(log_->WaitFor({"level=INFO", "msg=connected", "device_id=dev-1"}, 10s));
  EXPECT_TRUE(Eventually([&] { return Connected(); }));
  cancel_.second();
  EXPECT_THAT(WaitRun(), IsOk());
  // Once Run has returned, the last published status reads disconnected.
  EXPECT_FALSE(Connected());
}

TEST_F(SessionTest, BasePathStaysInFrontAndAnEmptyVersionSendsNoHeader) {
  // Replaces the fixture's service with one under "/api"; the gateway path keeps that prefix, and
  // an empty version sends no version header.
  StartService({.base_path = "/api"});
  StartAgent(FastSettings(), "");
  ASSERT_TRUE(svc_->WaitConnected(10s));
  auto req = Upgrade();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->target, "/api/v1/agent/ws");
  EXPECT_FALSE(req->Header("X-Quorvane-Agent-Version").has_value());
}

// A server that answers every connection with a plain-HTTP refusal and closes.
class PlainRefuser {
 public:
  // Binding port 0 on loopback lets the kernel choose a port, which getsockname then reads back.
  PlainRefuser() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The loop ends when accept fails, which happens once the destructor shuts the listening
    // socket down.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        static constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!write(c, kReply, sizeof kReply - 1);
        close(c);
      }
    });
  }
  // shutdown wakes the thread blocked in accept before the socket is closed and the thread joined.
  ~PlainRefuser() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// With an https base the agent must open TLS; a plain-HTTP answer makes the handshake fail, and
// the warning must name the TLS handshake and the host:port.
TEST_F(SessionTest, HttpsBaseSpeaksTlsToTheGateway) {
  PlainRefuser plain;
  std::string hostport = "127.0.0.1:" + std::to_string(plain.Port());
  auto client = std::make_shared<api::Client>("https://" + hostport, token_, "v0.1.10");
  agent_ = Agent::Create(client, std::make_shared<FixedSpooler>(), Logger(log_), FastSettings());
  run_ = std::async(std::launch::async, [agent = agent_, ctx = cancel_.first] { return agent->Run(ctx); });
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"connection lost\"", "TLS handshake with gateway " + hostport}, 10s));
}

TEST_F(SessionTest, PingsKeepTheirPeriodWhateverWelcomeAndPongsSay) {
  svc_->SendWelcome(true, 5);
  AgentSettings settings = FastSettings();
  settings.ping_interval = 150ms;
  // Both a steady start and a wall-clock "before" are taken; each ping's data is wall-clock
  // milliseconds, so it must fall between before and after.
  auto start = Clock::now();
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  StartAgent(settings);
  ASSERT_TRUE(svc_->WaitConnected(10s));
  // Six pongs 40 ms apart arrive during the first pings; the ping timing must not react to them.
  for (int i = 0; i < 6; ++i) {
    svc_->Send(R"({"type":"pong","data":1})");
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(Eventually([&] { return MessagesOf(1, "ping").size() >= 4; }));
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto pings = MessagesOf(1, "ping");
  // A ping is exactly a type and integer data, followed by a newline.
  std::regex shape(R"(^\{"type":"ping","data":(\d+)\}\n$)");
  for (const auto& ping : pings) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ping.text, m, shape)) << ping.text;
    int64_t ms = std::stoll(m[1]);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
  // The fourth ping comes four periods after the session began at the
  // earliest, however late the first one was; and three periods of the
  // welcome's 5 s would take far longer than the bound.
  EXPECT_GE(pings[3].at - start, 4 * 150ms);
  EXPECT_LT(pings[3].at - pings[0].at, 5s);
}

// Each case runs on a fresh service, context and log. 1001 reconnects silently; 1000 and 1011
// reconnect after one "connection lost" naming the code and reason; 4000 and 4001 end Run with the
// named errors.
TEST_F(SessionTest, CloseCodesDecideBetweenReconnectAndStop) {
  struct Case {
    int code;
    bool terminal;
    const Error* err;
    bool logged;
  };
  Case cases[] = {
      {1001, false, nullptr, false},           {1000, false, nullptr, true},       {1011, false, nullptr, true},
      {4000, true, &ErrAnotherAgent(), false}, {4001, true, &ErrRevoked(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Cancelling first lets the previous run finish; assigning run_ in StartAgent drops the old
    // std::async future, which blocks until that run returns.
    cancel_.second();
    cancel_ = WithCancel(Context::Background());
    log_ = std::make_shared<LogCapture>();
    StartService({});
    StartAgent();
    ASSERT_TRUE(svc_->WaitConnected(10s));
    svc_->Close(c.code, "bye");
    if (c.terminal) {
      Error err = WaitRun();
      EXPECT_TRUE(err.Is(*c.err)) << err.text();
      EXPECT_EQ(err.text(), c.err->text());
    } else {
      // A second connection shows the agent reconnected rather than stopped.
      EXPECT_TRUE(svc_->WaitConnected(10s, 2));
      cancel_.second();
      EXPECT_THAT(WaitRun(), IsOk());
    }
    int lost = log_->Count({"level=WARN", "msg=\"connection lost\""});
    EXPECT_EQ(lost, c.logged ? 1 : 0);
    if (c.logged) {
      EXPECT_EQ(log_->Count({"connection lost", "websocket: close " + std::to_string(c.code) + ": bye"}), 1);
    }
  }
}

TEST_F(SessionTest, HandshakeRefusedWith401IsRevoked) {
  svc_->RefuseHandshakes(401);
  StartAgent();
  Error err = WaitRun();
  EXPECT_TRUE(err.Is(ErrRevoked())) << err.text();
  // Zero connections: a refused handshake never upgrades.
  EXPECT_EQ(svc_->Connections(), 0);
}

TEST_F(SessionTest, OtherHandshakeRefusalsAreRetried) {
  svc_->RefuseHandshakes(503);
  StartAgent();
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"connection lost\"", "503"}, 10s));
  // A status of 0 lifts the refusal, so the next attempt must connect.
  svc_->RefuseHandshakes(0);
  EXPECT_TRUE(svc_->WaitConnected(10s));
}

// An envelope of exactly `size` bytes.
std::string Padded(size_t size) {
  // `size` counts the 22-byte head and 2-byte tail, so Padded(32768) has 32744 x characters and is
  // exactly 32768 bytes.
  std::string head = R"({"type":"pad","data":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(SessionTest, IncomingMessagesAreLimitedTo32768Bytes) {
  AgentSettings settings = FastSettings();
  settings.initial_backoff = 1s;  // time to look at the first session's close
  StartAgent(settings);
  ASSERT_TRUE(svc_->WaitConnected(10s));
  // Exactly 32768 bytes is within the limit; the dispatch after it proves the same session still
  // reads.
  ASSERT_TRUE(svc_->Send(Padded(32768)));
  // Still the same session: the dispatch sent after it is handled.
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("after-limit")));
  EXPECT_EQ(runner_.WaitStarted(1).size(), 1u);
  EXPECT_EQ(svc_->Connections(), 1);

  // One byte over closes the session with 1009 and the fixed reason, after which the agent
  // reconnects and logs one loss.
  ASSERT_TRUE(svc_->Send(Padded(32769)));
  ASSERT_TRUE(Eventually([&] { return svc_->LastCloseCodeFromAgent().has_value(); }));
  EXPECT_EQ(svc_->LastCloseCodeFromAgent(), 1009);
  EXPECT_EQ(svc_->LastCloseReasonFromAgent(), "message exceeds the 32768-byte limit");
  EXPECT_TRUE(svc_->WaitConnected(10s, 2));
  EXPECT_EQ(log_->Count({"connection lost"}), 1);

  // A message far over the limit is refused the same way, without reading it whole.
  ASSERT_TRUE(svc_->Send(Padded(4 << 20)));
  ASSERT_TRUE(Eventually([&] { return svc_->LastCloseCodeFromAgent().has_value(); }));
  EXPECT_EQ(svc_->LastCloseCodeFromAgent(), 1009);
  EXPECT_EQ(svc_->LastCloseReasonFromAgent(), "message exceeds the 32768-byte limit");
}

TEST_F(SessionTest, UndecodableEnvelopesEndTheSessionWith1007) {
  // Text that is not JSON, a non-string type and a JSON array each close the session with 1007,
  // followed by a reconnect.
  for (std::string bad : {"not json", R"({"type":5})", "[1,2]"}) {
    SCOPED_TRACE(bad);
    cancel_.second();
    cancel_ = WithCancel(Context::Background());
    log_ = std::make_shared<LogCapture>();
    StartService({});
    AgentSettings settings = FastSettings();
    settings.initial_backoff = 1s;  // time to look at the first session's close
    StartAgent(settings);
    ASSERT_TRUE(svc_->WaitConnected(10s));
    ASSERT_TRUE(svc_->Send(bad));
    ASSERT_TRUE(Eventually([&] { return svc_->LastCloseCodeFromAgent().has_value(); }));
    EXPECT_EQ(svc_->LastCloseCodeFromAgent(), 1007);
    EXPECT_TRUE(svc_->WaitConnected(10s, 2));
    EXPECT_EQ(log_->Count({"connection lost"}), 1);
    cancel_.second();
    EXPECT_THAT(WaitRun(), IsOk());
  }
}

// A null body, a dispatch without data, a cancel for an unknown job, an unknown type and a
// dispatch with fractional copies are each tolerated; only the two dispatches are logged as
// malformed.
TEST_F(SessionTest, TolerableOddMessagesKeepTheSession) {
  StartAgent();
  ASSERT_TRUE(svc_->WaitConnected(10s));
  for (std::string odd :
       {"null", R"({"type":"job.dispatch"})", R"({"type":"job.cancel","data":{"job_id":"nope"}})",
        R"({"type":"something.new","data":[1]})", R"({"type":"job.dispatch","data":{"copies":1.5}})"}) {
    ASSERT_TRUE(svc_->Send(odd));
  }
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("still-here")));
  ASSERT_EQ(runner_.WaitStarted(1).size(), 1u);
  EXPECT_EQ(svc_->Connections(), 1);
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"malformed job.dispatch\"", "error=\"missing data\""}), 1);
  EXPECT_EQ(log_->Count({"level=WARN", "msg=\"malformed job.dispatch\""}), 2);
  EXPECT_EQ(log_->Count({"connection lost"}), 0);
}

// The first report takes the gateway's pending read; the 8 MB final report then cannot be written,
// so after 5 s without progress the connection drops, and the final report must reach a later
// connection.
TEST_F(SessionTest, StalledWriteEndsTheSessionAndTheFinalReportGoesOutAgain) {
  AgentSettings settings = FastSettings();
  // Long enough that the development service, reading 8 MB unoptimised
  // under the sanitizers, never pauses that long between two reads.
  settings.write_timeout = 5s;
  StartAgent(settings);
  ASSERT_TRUE(svc_->WaitConnected(10s));
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("big")));
  StartedJob job = JobOf("big", 1);
  svc_->StallReads(true);
  // The gateway's read under way takes this one; then it stops reading.
  agent_->Report(*job.job, kSent);
  ASSERT_TRUE(svc_->WaitForMessage([](const RecordedMessage& m) { return m.text == StatusWire(Sent("big")); }, 10s));
  // More than the socket buffers hold: the write cannot finish.
  std::string message(8 << 20, 'm');
  agent_->Report(*job.job, FailedReport(message));
  ASSERT_TRUE(log_->WaitFor({"connection lost", "no progress for 5s"}, 20s));
  svc_->StallReads(false);
  std::string want = StatusWire(Failed("big", message));
  // Up to 60 s because the 8 MB message must be written again on the new connection.
  auto again = svc_->WaitForMessage([&](const RecordedMessage& m) { return m.connection >= 2 && m.text == want; }, 60s);
  EXPECT_TRUE(again.has_value());
}

// Cancelling a live session returns no error and logs no lost connection.
TEST_F(SessionTest, CancelDuringALiveSessionReturnsNoError) {
  StartAgent();
  ASSERT_TRUE(svc_->WaitConnected(10s));
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  cancel_.second();
  EXPECT_THAT(WaitRun(), IsOk());
  EXPECT_FALSE(Connected());
  EXPECT_EQ(log_->Count({"connection lost"}), 0);
}

// While disconnected, s reports a non-final "sent" and f a final "succeeded". Only f's report is
// resent, and it is the first message on connection 2; connection 3 carries neither, so a final
// report goes out once.
TEST_F(SessionTest, ReportsMadeWhileDisconnectedOnlyFinalOnesFirstThingAndOnce) {
  AgentSettings settings = FastSettings();
  settings.initial_backoff = 1s;
  StartAgent(settings);
  ASSERT_TRUE(svc_->WaitConnected(10s));
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("s")));
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("f")));
  StartedJob s = JobOf("s", 2), f = JobOf("f", 2);

  svc_->Drop();
  ASSERT_TRUE(Eventually([&] { return !Connected(); }));
  agent_->Report(*s.job, kSent);
  agent_->Report(*f.job, kSucceeded);

  ASSERT_TRUE(svc_->WaitConnected(10s, 2));
  svc_->Send(R"({"type":"pong"})");
  auto first = svc_->WaitForMessage([](const RecordedMessage& m) { return m.connection == 2; }, 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, StatusWire(Succeeded("f")));

  svc_->Close(1001);
  ASSERT_TRUE(svc_->WaitConnected(10s, 3));
  // Whatever the new session resends is queued before it reads a message, so
  // the report for a job dispatched on it comes after any resend.
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("marker")));
  // The marker's report is queued after anything the third session resends, so seeing it means any
  // resend would already have arrived.
  agent_->Report(*JobOf("marker", 3).job, kSent);
  ASSERT_TRUE(svc_->WaitForMessage([](const RecordedMessage& m) { return m.text == StatusWire(Sent("marker")); }, 10s));
  std::vector<std::string> third;
  for (const auto& m : svc_->Messages()) {
    EXPECT_NE(m.text, StatusWire(Sent("s")));
    if (m.connection == 3) third.push_back(m.text);
  }
  EXPECT_EQ(third, std::vector<std::string>{StatusWire(Sent("marker"))});
}

// The ids of the "succeeded" reports that connection `connection` carried, in
// arrival order.
std::vector<std::string> SucceededOn(const devservice::DevService& svc, int connection) {
  std::vector<std::string> ids;
  for (const auto& m : svc.Messages()) {
    auto env = gateway::DecodeMessage(m.text);
    if (m.connection != connection || !env.ok() || env->type != "job.status" || !env->data) continue;
    auto st = gateway::DecodeJobStatus(*env->data);
    if (st.ok() && st->status == "succeeded") ids.push_back(st->job_id);
  }
  return ids;
}

// More final reports than the queue holds, made while the queue cannot take
// them all: while disconnected, for the start of the next session, or while
// the gateway has stopped reading and the writer is stuck on a long message.
// Each goes out once as the queue drains, on that same session, oldest first.
class FinalReportsBeyondTheQueue : public SessionTest, public ::testing::WithParamInterface<bool> {};

// Forty final reports exceed the 32-entry outbound queue. In the live variant the writer is stuck
// on the 8 MB report while they are made; in the other the connection is dropped first. Either way
// all must arrive in order on one connection.
TEST_P(FinalReportsBeyondTheQueue, FollowOnTheSameSessionOldestFirst) {
  const bool live = GetParam();
  AgentSettings settings = FastSettings();
  settings.initial_backoff = 1s;
  settings.write_timeout = 60s;  // the stall ends long before
  StartAgent(settings);
  ASSERT_TRUE(svc_->WaitConnected(10s));
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("q" + std::to_string(i));
    ASSERT_TRUE(svc_->DispatchJob(DispatchData(ids.back())));
  }
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("long")));
  ASSERT_EQ(runner_.WaitStarted(41).size(), 41u);
  // The connection expected to carry the reports: the first when live, the second after the drop.
  int connection = 1;
  if (live) {
    svc_->StallReads(true);
    StartedJob long_job = JobOf("long", 41);
    // The gateway's read under way takes this one; then it stops reading.
    agent_->Report(*long_job.job, kSent);
    ASSERT_TRUE(svc_->WaitForMessage([](const RecordedMessage& m) { return m.text == StatusWire(Sent("long")); }, 10s));
    // More than the socket buffers hold: the writer stays on it.
    agent_->Report(*long_job.job, FailedReport(std::string(8 << 20, 'm')));
  } else {
    svc_->Drop();
    ASSERT_TRUE(Eventually([&] { return !Connected(); }));
    connection = 2;
  }
  // Each job reports a final "succeeded" in ids order, which is the order the check expects to
  // arrive.
  for (const auto& id : ids) agent_->Report(*JobOf(id, 41).job, kSucceeded);
  if (live) {
    svc_->StallReads(false);
  } else {
    ASSERT_TRUE(svc_->WaitConnected(10s, 2));
  }

  ASSERT_TRUE(Eventually([&] { return SucceededOn(*svc_, connection).size() >= ids.size(); }, 30s))
      << SucceededOn(*svc_, connection).size();
  EXPECT_EQ(SucceededOn(*svc_, connection), ids);
  // The connection count equals the expected connection, so the live variant never reconnected.
  EXPECT_EQ(svc_->Connections(), connection);
}

INSTANTIATE_TEST_SUITE_P(Queue, FinalReportsBeyondTheQueue, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "GatewayStopsReading" : "MadeWhileDisconnected";
                         });

TEST_F(SessionTest, DispatchAndCancelReachTheRegistry) {
  StartAgent();
  ASSERT_TRUE(svc_->WaitConnected(10s));
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("c1")));
  StartedJob job = JobOf("c1", 1);
  agent_->Report(*job.job, kSent);
  EXPECT_TRUE(svc_->WaitForMessage([](const RecordedMessage& m) { return m.text == StatusWire(Sent("c1")); }, 10s));
  ASSERT_TRUE(svc_->CancelJob("c1"));
  EXPECT_TRUE(Eventually([&] { return job.ctx.Done(); }));
  // Dispatching the same id again starts no new job; the last report for it, "sent", is sent a
  // second time.
  ASSERT_TRUE(svc_->DispatchJob(DispatchData("c1")));  // repeated: answered with the last report
  EXPECT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& m : svc_->Messages()) n += m.text == StatusWire(Sent("c1")) ? 1 : 0;
    return n == 2;
  }));
  EXPECT_EQ(runner_.Started(), 1u);
}

// The back-off starts over after a session that lasted longer than the
// long-session limit, and keeps growing after short ones. The limit is far
// above what a refused handshake takes even on a busy machine.
TEST_F(SessionTest, LongSessionResetsTheBackoff) {
  Mutex mu;
  std::vector<Duration> waits;
  AgentSettings settings = FastSettings();
  settings.initial_backoff = 1s;
  settings.max_backoff = 30s;
  settings.long_session = 2s;
  settings.draw = [](int64_t) { return int64_t{0}; };
  // With draw 0 each wait is half of c. After the third wait the refusal is lifted so the next
  // attempt connects; the fifth wait, or cancellation, ends Run.
  settings.sleep = [&](const Context& ctx, Duration d) {
    MutexLock lock(mu);
    waits.push_back(d);
    if (waits.size() == 3) svc_->RefuseHandshakes(0);
    return waits.size() == 5 || ctx.Done();
  };
  svc_->RefuseHandshakes(503);
  StartAgent(settings);
  ASSERT_TRUE(svc_->WaitConnected(10s));
  // The session began before it was counted as connected.
  std::this_thread::sleep_for(settings.long_session + 500ms);
  svc_->RefuseHandshakes(503);
  // Refusal is restored before closing with 1011, so the attempt after the long session fails and
  // the fifth wait is 1 s.
  svc_->Close(1011);
  EXPECT_THAT(WaitRun(), IsOk());
  MutexLock lock(mu);
  // c: 1, 2, 4 (refused), then 1 after the long session, then 2.
  std::vector<Duration> want = {500ms, 1s, 2s, 500ms, 1s};
  EXPECT_EQ(waits, want);
}

}  // namespace
}  // namespace qv::agent
