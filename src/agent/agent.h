// The agent: printer sync, the reconnecting gateway session and the registry
// of dispatched jobs.
//
// Threads that reach an Agent: the one that calls Run (initial sync, then each
// session's reader, writer and pinger, all on that thread's event loop); the
// periodic sync thread, which the agent owns; each job's thread until the
// spooler holds the job, then the job runner's tracking threads (Report,
// Withdrawn); whoever stops the jobs after Run; and in tray mode whoever
// reads the status through the listener. Nothing blocks, waits on a queue or
// touches a file with mu_ held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/journal.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "cups/spooler.h"
#include "gateway/protocol.h"
#include "jobseam/job_seam.h"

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

  // Where the registry is kept across restarts; empty: nowhere.
  std::string journal_path;
  // The journal's bounds. The registry keeps as many ended jobs as the
  // journal may hold, so that it answers a repeated dispatch at least as long
  // as a restarted agent would.
  JournalLimits journal_limits;
  // How long StopJobs waits for the jobs to end.
  Duration stop_limit = std::chrono::seconds(5);
  // How each job's thread starts.
  ThreadStarter start_thread = StartThread;
};

class Session;

class Agent : public JobHost {
 public:
  // A new agent with an empty registry, no session and a zero status. Without
  // a logger it logs to standard error.
  static std::shared_ptr<Agent> Create(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler,
                                       std::optional<Logger> logger = std::nullopt, AgentSettings settings = {});

  // Stops the periodic sync and waits for it to end.
  ~Agent() override;

  // Installs the status listener. Call before Run; never replaced afterwards.
  void SetStatusListener(std::function<void(const Status&)> listener);
  // Installs what runs each dispatched job. Call before Run.
  void SetJobRunner(JobRunner runner);

  // Takes up the jobs the journal left unfinished, syncs printers, then holds
  // one gateway session at a time until `ctx` ends (no error) or the service
  // revokes the device or hands it to another agent (ErrRevoked,
  // ErrAnotherAgent). The periodic sync goes on until `ctx` ends or the agent
  // goes. Called once.
  Error Run(const Context& ctx);

  // Ends every job after Run has returned: cancels each job's context, so its
  // tools are killed and its staged document removed (a job the spooler
  // already holds stays there, to be followed again after a restart), waits
  // up to the stop limit for the jobs' threads to finish, and writes the
  // journal. False when some job was still busy at the limit. Later
  // dispatches are ignored.
  bool StopJobs() LOCKS_EXCLUDED(mu_);

  void Report(JobHandle& job, const JobReport& report) LOCKS_EXCLUDED(mu_, notify_mu_) override;
  void Submitting(JobHandle& job) LOCKS_EXCLUDED(mu_) override;
  bool Withdrawn(JobHandle& job) LOCKS_EXCLUDED(mu_) override;
  const Logger& logger() const override { return logger_; }

 private:
  friend class SessionRunner;
  friend class AgentTestPeer;

  class LiveJobs;

  // The handle a job's runner holds: the job's key in the registry and what
  // ends its context. It counts as live until the runner lets go of it, and
  // the cancel goes with it.
  struct Job : JobHandle {
    Job(std::string job_id, std::shared_ptr<LiveJobs> live, CancelFunc cancel);
    ~Job() override;
    const std::string id;
    const std::shared_ptr<LiveJobs> live;
    const CancelFunc cancel;
  };

  // What the registry keeps for each dispatched job.
  struct JobRecord {
    // Expired once the runner let go of the job (or none was started).
    std::weak_ptr<Job> job;
    std::string printer;
    std::optional<std::string> spool_handle;                    // once the spooler accepted the job
    std::shared_ptr<const gateway::JobStatusData> last_report;  // null until the first report
    bool final = false;                                         // the last report is final
    bool flushed = false;                                       // ... and was written to a session
    bool withdrawn = false;                                     // a "job.cancel" ended it
    bool submitting = false;                                    // handed to the spooler, no answer yet
    uint64_t report_seq = 0;                                    // orders the last reports of all jobs
    uint64_t queued_on = 0;  // serial of the session whose queue holds the final report unwritten
  };

  Agent(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler, Logger logger,
        AgentSettings settings);

  Error SyncAll(const Context& ctx) LOCKS_EXCLUDED(mu_, notify_mu_);
  void SyncLoop(const Context& ctx);
  Error RunSession(const Context& ctx);
  void SetSession(std::shared_ptr<Session> s) LOCKS_EXCLUDED(mu_, notify_mu_);
  void Notify() LOCKS_EXCLUDED(mu_, notify_mu_);
  Duration DrawWait(Duration c);

  void HandleMessage(const Context& ctx, const std::string& type, const std::optional<std::string>& data);
  void HandleDispatch(gateway::JobDispatchData dispatch) LOCKS_EXCLUDED(mu_, notify_mu_);
  void CancelJob(const std::string& job_id) LOCKS_EXCLUDED(mu_);
  // Makes the handle of `record`'s job, whose context `cancel` ends.
  std::shared_ptr<Job> NewJobLocked(const std::string& job_id, JobRecord& record, CancelFunc cancel)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Forgets the oldest ended and the oldest withdrawn jobs beyond the limit
  // of each whose runner let go of them and whose final report, if any, was
  // written.
  void ForgetEndedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // False when the session's queue refused the report.
  bool QueueReportLocked(Session& s, const std::string& job_id, JobRecord& record) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Queues the final reports not yet written that `s` does not hold yet,
  // oldest first, for as long as its queue takes them. Called when a session
  // starts and whenever its queue has room again after refusing a message.
  void ResendUnflushed(Session& s) LOCKS_EXCLUDED(mu_);

  // Fills the registry from the journal and follows again the jobs the
  // spooler held when the agent last stopped.
  void RestoreJobs() LOCKS_EXCLUDED(mu_, notify_mu_);
  void StartJob(const Context& job_ctx, std::shared_ptr<Job> job, gateway::JobDispatchData dispatch,
                std::optional<SpooledJob> spooled);
  void JournalLocked(const std::string& job_id, const JobRecord& record) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<cups::Spooler> spooler_;
  const Logger logger_;
  AgentSettings settings_;                        // completed in the constructor, then read only
  JobRunner runner_;                              // written before Run only
  std::function<void(const Status&)> on_status_;  // written before Run only

  // Serialises listener calls, so the listener sees the snapshots in order.
  Mutex notify_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  std::map<std::string, JobRecord> jobs_ GUARDED_BY(mu_);
  // The final reports not yet written: (report_seq, job id), oldest first.
  std::set<std::pair<uint64_t, std::string>> unflushed_ GUARDED_BY(mu_);
  // The jobs with a final report, in the same order, except the withdrawn
  // ones: those, which the journal forgets at once, are bounded apart, in the
  // order of their withdrawal, so that they never push out a job the journal
  // still answers for.
  std::set<std::pair<uint64_t, std::string>> ended_ GUARDED_BY(mu_);
  std::set<std::pair<uint64_t, std::string>> withdrawn_ GUARDED_BY(mu_);
  uint64_t last_withdrawal_ GUARDED_BY(mu_) = 0;
  uint64_t last_report_seq_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  Status status_ GUARDED_BY(mu_);

  const std::unique_ptr<Journal> journal_;  // null without a journal path
  const std::shared_ptr<LiveJobs> live_;

  // Started by Run; both written before the thread starts.
  std::thread sync_thread_;
  CancelFunc stop_sync_;
};

}  // namespace qv::agent
