// The agent: printer sync, the reconnecting gateway session and the registry
// of dispatched jobs.
//
// Threads that reach an Agent: the one that calls Run (initial sync, then each
// session's reader, writer and pinger, all on that thread's event loop); the
// periodic sync thread; one thread per job (report); and in tray mode whoever
// reads the status through the listener. mu_ guards the registry, the live
// session and the stored status; notify_mu_ serialises listener calls and is
// always taken before mu_. Nothing blocks or waits on a queue with mu_ held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/job_seam.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cups/spooler.h"
#include "gateway/protocol.h"

namespace qv::agent {

// "device was revoked; re-enroll with a new enrollment token"
const Error& ErrRevoked();
// "another agent connected for this device"
const Error& ErrAnotherAgent();

// True when `err` or any error it wraps is the service's error body with the
// code "invalid_device_token".
bool IsRevoked(const Error& err);

// What the tray shows; a plain value.
struct Status {
  bool connected = false;
  int printers = 0;                                  // in the last printer list the service accepted
  int active_jobs = 0;                               // registered jobs without a final report
  std::chrono::system_clock::time_point last_job{};  // last final report; the epoch until then
};

// Timers and socket limits. The defaults are the production values; tests
// shorten them.
struct AgentSettings {
  Duration sync_interval = std::chrono::seconds(60);
  Duration ping_interval = std::chrono::seconds(15);
  Duration write_timeout = std::chrono::seconds(10);
  Duration initial_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(30);
  // A session that lasted longer than this resets the back-off.
  Duration long_session = std::chrono::seconds(60);

  // A connection that died without a FIN or RST must not hold the session for
  // the quarter of an hour the kernel would wait: sent data (the pings keep
  // some in flight) may stay unacknowledged this long, and an idle socket is
  // probed with keepalives. Together they end a dead session within a minute.
  std::chrono::milliseconds tcp_user_timeout{std::chrono::seconds(40)};
  std::chrono::seconds keepalive_idle{20};
  std::chrono::seconds keepalive_interval{5};
  int keepalive_count = 4;

  // The jitter draw: a whole number in [0, n). Unset: the process-wide
  // pseudo-random generator.
  std::function<int64_t(int64_t n)> draw;
  // The back-off wait; true when `ctx` ended during it. Unset: ctx.WaitFor.
  std::function<bool(const Context& ctx, Duration d)> sleep;
};

class Session;

class Agent : public JobHost, public std::enable_shared_from_this<Agent> {
 public:
  // Installs the status listener. Call before Run; never replaced afterwards.
  void SetStatusListener(std::function<void(const Status&)> listener);
  // Installs what runs each dispatched job. Call before Run.
  void SetJobRunner(JobRunner runner);

  // Syncs printers, then holds one gateway session at a time until `ctx` ends
  // (no error) or the service revokes the device or hands it to another
  // agent (ErrRevoked, ErrAnotherAgent). Called once.
  Error Run(const Context& ctx);

  void Report(const std::string& job_id, const std::shared_ptr<JobState>& state,
              const gateway::JobStatusData& record) override;
  const Logger& logger() const override { return logger_; }

 private:
  friend std::shared_ptr<Agent> New(std::shared_ptr<api::Client>, std::shared_ptr<cups::Spooler>, std::optional<Logger>,
                                    AgentSettings);
  friend class SessionRunner;
  friend class AgentTestPeer;

  Agent(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler, Logger logger,
        AgentSettings settings);

  Error SyncAll(const Context& ctx);
  void SyncLoop(const Context& ctx);
  Error RunSession(const Context& ctx);
  void SetSession(std::shared_ptr<Session> s);
  void Notify();
  Duration DrawWait(Duration c);

  void HandleMessage(const Context& ctx, const std::string& type, const std::optional<std::string>& data);
  void HandleDispatch(gateway::JobDispatchData dispatch);
  void CancelJob(const std::string& job_id);
  void QueueReportLocked(Session& s, const std::string& job_id, const std::shared_ptr<JobState>& state);
  void ResendUnflushed(Session& s);

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<cups::Spooler> spooler_;
  Logger logger_;
  AgentSettings settings_;
  JobRunner runner_;  // written before Run only

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobState>> jobs_;  // guarded by mu_
  std::shared_ptr<Session> session_;                       // guarded by mu_
  Status status_;                                          // guarded by mu_

  std::mutex notify_mu_;
  std::function<void(const Status&)> on_status_;  // written before Run only
};

// A new agent with an empty registry, no session and a zero status. Without
// a logger it logs to standard error.
std::shared_ptr<Agent> New(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler,
                           std::optional<Logger> logger = std::nullopt, AgentSettings settings = {});

}  // namespace qv::agent
