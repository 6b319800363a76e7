/*
 * Runs the agent: a reconnecting session loop with jittered back-off, a periodic printer sync on
 * its own thread, and jobs handed to a runner on detached threads. Every job lives as a JobRecord
 * in jobs_ under mu_. The ordered sets ended_, unflushed_ and withdrawn_ index those records by
 * report sequence or withdrawal count, so the oldest come first. Final reports are journaled and
 * offered again on each session until one reaches the wire. Run calls RestoreJobs before anything
 * else, so jobs from the journal are known before the first dispatch can arrive; StopJobs refuses
 * new jobs and waits for the handles.
 */
#include "agent/agent.h"

#include <random>
#include <thread>

#include "agent/journal.h"
#include "agent/session.h"

namespace qv::agent {

// The job handles still held, so that a stop can wait for the jobs' threads
// (the runner's workers hold the handle too). Released on whichever thread
// lets go of a handle last; waited on by the stopping thread.
class Agent::LiveJobs {
 public:
  // Called from the Job constructor and Release from its destructor, so count_ always equals the
  // number of Job objects alive.
  void Add() {
    MutexLock lock(mu_);
    ++count_;
  }
  void Release() {
    {
      MutexLock lock(mu_);
      --count_;
    }
    // Notifies after the lock is released, waking every WaitNone caller to check the count again.
    cv_.NotifyAll();
  }
  // True when none is left by `deadline`.
  bool WaitNone(Clock::time_point deadline) {
    MutexLock lock(mu_);
    // The loop checks count_ again after every wake and ends when it reaches zero or WaitUntil
    // returns false; the check after the loop decides the answer either way.
    while (count_ > 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    return count_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

Agent::Job::Job(std::string job_id, std::shared_ptr<LiveJobs> live_jobs, CancelFunc cancel_job)
    : id(std::move(job_id)), live(std::move(live_jobs)), cancel(std::move(cancel_job)) {
  live->Add();
}

Agent::Job::~Job() { live->Release(); }

namespace {

constexpr char kStoppedWhileSubmitting[] =
    "The agent stopped while handing the job to the local spooler; it may print nonetheless.";

// The process-wide pseudo-random generator behind the back-off jitter.
int64_t DrawUniform(int64_t n) {
  static Mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  MutexLock lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

const Error& ErrRevoked() {
  static const Error kErr = Error::New("device was revoked; re-enroll with a new enrollment token");
  return kErr;
}

const Error& ErrAnotherAgent() {
  static const Error kErr = Error::New("another agent connected for this device");
  return kErr;
}

// An API error with the code invalid_device_token counts as revoked; any other error, including
// one that is not an ApiError, does not.
bool IsRevoked(const Error& err) {
  const auto* api_err = err.As<api::ApiError>();
  return api_err != nullptr && api_err->code == "invalid_device_token";
}

std::shared_ptr<Agent> Agent::Create(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler,
                                     std::optional<Logger> logger, AgentSettings settings) {
  return std::shared_ptr<Agent>(
      new Agent(std::move(client), std::move(spooler), logger ? *logger : Logger(), std::move(settings)));
}

Agent::Agent(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler, Logger logger,
             AgentSettings settings)
    : client_(std::move(client)),
      spooler_(std::move(spooler)),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      journal_(settings_.journal_path.empty()
                   ? nullptr
                   : Journal::Open(settings_.journal_path, logger_, settings_.journal_limits)),
      live_(std::make_shared<LiveJobs>()) {
  // Defaults are filled only when the settings leave them empty; the default sleep's result is
  // what Run takes as a request to stop.
  if (!settings_.draw) settings_.draw = DrawUniform;
  if (!settings_.sleep) settings_.sleep = [](const Context& ctx, Duration d) { return ctx.WaitFor(d); };
}

Agent::~Agent() {
  // The sync thread exists only once Run has started it, so an agent that never ran has nothing to
  // stop.
  if (!sync_thread_.joinable()) return;
  stop_sync_();
  sync_thread_.join();
}

void Agent::SetStatusListener(std::function<void(const Status&)> listener) { on_status_ = std::move(listener); }

void Agent::SetJobRunner(JobRunner runner) { runner_ = std::move(runner); }

Error Agent::Run(const Context& ctx) {
  // An initial sync failure is fatal only when the device is revoked; any other failure is logged
  // and the sessions start anyway.
  RestoreJobs();
  if (Error err = SyncAll(ctx); !err.ok()) {
    if (IsRevoked(err)) return ErrRevoked();
    logger_.Warn("initial sync failed", {{"error", err}});
  }
  // The periodic sync outlives a terminal error: it ends with ctx, or with
  // the agent.
  Context sync_ctx;
  std::tie(sync_ctx, stop_sync_) = WithCancel(ctx);
  sync_thread_ = std::thread([this, sync_ctx] { SyncLoop(sync_ctx); });

  Duration backoff = settings_.initial_backoff;
  for (;;) {
    auto start = Clock::now();
    Error err = RunSession(ctx);
    if (ctx.Done()) return {};
    if (err.Is(ErrRevoked()) || err.Is(ErrAnotherAgent())) return err;
    if (!err.ok()) logger_.Warn("connection lost", {{"error", err}});
    // A session that lasted longer than long_session resets the back-off. With initial 1s and max
    // 60s, repeated short sessions give c = 1s, 2s, 4s, and so on, capped at 60s.
    Duration c = Clock::now() - start > settings_.long_session ? settings_.initial_backoff : backoff;
    // The sleep returning true ends Run with no error, the same as a done ctx.
    if (settings_.sleep(ctx, DrawWait(c))) return {};
    backoff = std::min(2 * c, settings_.max_backoff);
  }
}

Duration Agent::DrawWait(Duration c) {
  auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(c) / 2;
  // For c = 4s, half is 2s and the wait is drawn from [2s, 4s). A zero or negative c returns half
  // unchanged and never calls draw, which needs a positive bound.
  if (half.count() <= 0) return half;
  return half + std::chrono::nanoseconds(settings_.draw(half.count()));
}

Error Agent::SyncAll(const Context& ctx) {
  // Any error stops the remaining steps, so the printer count and the scale sync change only after
  // the service has accepted the printers.
  ASSIGN_OR_RETURN(std::vector<cups::DiscoveredPrinter> printers, spooler_->ListPrinters(ctx));
  std::vector<api::ReportedPrinter> reported;
  reported.reserve(printers.size());
  for (const auto& p : printers) {
    // A printer without capabilities is reported with an empty object.
    reported.push_back({p.system_name, p.state, p.capabilities.value_or(json::Object())});
  }
  RETURN_IF_ERROR(client_->SyncPrinters(ctx, reported));
  {
    MutexLock lock(mu_);
    status_.printers = static_cast<int>(reported.size());
  }
  Notify();
  return client_->SyncScales(ctx);
}

void Agent::SyncLoop(const Context& ctx) {
  // The first tick comes one interval after the loop starts, because Run has already done a sync.
  auto next = Clock::now() + settings_.sync_interval;
  while (!ctx.WaitUntil(next)) {
    if (Error err = SyncAll(ctx); !err.ok() && !ctx.Done()) logger_.Warn("sync failed", {{"error", err}});
    // A sync that overran an interval skips the ticks it missed: syncs never
    // pile up.
    next += settings_.sync_interval;
    auto now = Clock::now();
    while (next <= now) next += settings_.sync_interval;
  }
}

void Agent::Notify() {
  if (!on_status_) return;
  // notify_mu_ keeps listener calls in order. The snapshot is copied under mu_ and the listener
  // runs outside it.
  MutexLock notify_lock(notify_mu_);
  Status snapshot;
  {
    MutexLock lock(mu_);
    snapshot = status_;
    for (const auto& [id, record] : jobs_) {
      // Active jobs are the records with no final report, withdrawn ones included.
      if (!record.final) ++snapshot.active_jobs;
    }
  }
  on_status_(snapshot);
}

void Agent::SetSession(std::shared_ptr<Session> s) {
  {
    MutexLock lock(mu_);
    status_.connected = s != nullptr;
    session_ = std::move(s);
  }
  Notify();
}

// Pongs are ignored and a welcome is only logged. A cancel or dispatch with no data or bad data is
// logged and dropped.
void Agent::HandleMessage(const Context& ctx, const std::string& type, const std::optional<std::string>& data) {
  if (type == gateway::kTypePong) return;
  if (type == gateway::kTypeWelcome) {
    if (!data) return;
    auto welcome = gateway::DecodeWelcome(*data);
    if (welcome.ok()) logger_.Info("connected", {{"device_id", welcome->device_id}});
    return;
  }
  if (type == gateway::kTypeJobCancel) {
    auto cancel = data ? gateway::DecodeJobCancel(*data) : Result<gateway::JobCancelData>(Error::New("missing data"));
    if (!cancel.ok()) {
      logger_.Warn("malformed job.cancel", {{"error", cancel.error()}});
      return;
    }
    CancelJob(cancel->job_id);
    return;
  }
  if (type == gateway::kTypeJobDispatch) {
    auto dispatch =
        data ? gateway::DecodeJobDispatch(*data) : Result<gateway::JobDispatchData>(Error::New("missing data"));
    if (!dispatch.ok()) {
      logger_.Warn("malformed job.dispatch", {{"error", dispatch.error()}});
      return;
    }
    HandleDispatch(*std::move(dispatch));
    return;
  }
  logger_.Debug("ignoring unknown message", {{"type", type}});
}

void Agent::HandleDispatch(gateway::JobDispatchData dispatch) {
  Context job_ctx;
  std::shared_ptr<Job> job;
  {
    MutexLock lock(mu_);
    // After StopJobs no new job starts.
    if (stopping_) return;
    if (auto it = jobs_.find(dispatch.job_id); it != jobs_.end()) {
      // Already known, from this run or the journal: answer with the last
      // report instead of printing twice.
      if (it->second.last_report && session_) QueueReportLocked(*session_, dispatch.job_id, it->second);
      return;
    }
    // A job outlives reconnects and Run itself: only its own cancel or the
    // agent's stop ends it.
    CancelFunc cancel;
    std::tie(job_ctx, cancel) = WithCancel(Context::Background());
    // The record is created under mu_ before the runner starts, so a repeated dispatch arriving
    // meanwhile finds it.
    JobRecord& record = jobs_[dispatch.job_id];
    record.printer = dispatch.printer_system_name;
    job = NewJobLocked(dispatch.job_id, record, std::move(cancel));
  }
  logger_.Info("job dispatched", {{"job_id", dispatch.job_id}, {"printer", dispatch.printer_system_name}});
  StartJob(job_ctx, std::move(job), std::move(dispatch), std::nullopt);
  Notify();
}

std::shared_ptr<Agent::Job> Agent::NewJobLocked(const std::string& job_id, JobRecord& record, CancelFunc cancel) {
  // Not make_shared: the record's weak reference then keeps only the count
  // alive, not the handle's memory, once the runner let go.
  std::shared_ptr<Job> job(new Job(job_id, live_, std::move(cancel)));
  // The record keeps only a weak reference; CancelJob, StopJobs and ForgetEndedLocked use
  // expired() or lock() on it to see whether a runner still holds the handle.
  record.job = job;
  return job;
}

void Agent::StartJob(const Context& job_ctx, std::shared_ptr<Job> job, gateway::JobDispatchData dispatch,
                     std::optional<SpooledJob> spooled) {
  // Without a runner, the handle made by the caller is dropped at return, which releases its live
  // count.
  if (!runner_) return;
  // Detached: like the job, its thread outlives reconnects and Run itself.
  // It ends when the runner returns; StopJobs waits for the handle instead.
  const std::string job_id = dispatch.job_id;
  Result<std::thread> thread = settings_.start_thread(
      [runner = runner_, job_ctx, job, dispatch = std::move(dispatch), spooled = std::move(spooled)]() mutable {
        runner(job_ctx, std::move(job), std::move(dispatch), std::move(spooled));
      });
  if (thread.ok()) {
    thread->detach();
    return;
  }
  // Without a thread this job cannot run; the others go on.
  if (job_ctx.Done()) return;
  const std::string message = "Could not start the job: " + thread.error().text();
  logger_.Warn("job failed", {{"job_id", job_id}, {"code", "spool_error"}, {"message", message}});
  Report(*job, {.status = gateway::JobStatus::kFailed, .error = gateway::JobStatusError{"spool_error", message}});
}

// Each journal entry takes one of four paths. Not final, no handle and not submitting: forgotten.
// Not final, no handle and submitting: failed. Not final with a handle: resumed. Final: kept so
// its report can be sent again.
void Agent::RestoreJobs() {
  if (!journal_) return;
  struct Resumed {
    Context ctx;
    std::shared_ptr<Job> job;
    std::string job_id, printer;
    SpooledJob spooled;
  };
  std::vector<Resumed> resumed;
  {
    MutexLock lock(mu_);
    for (const JournalEntry& e : journal_->Entries()) {
      bool final = e.Final();
      gateway::JobStatusData last = e.last_report;
      if (!final && !e.spool_handle && !e.submitting) {
        // It never reached the spooler, so the service's next dispatch runs it.
        journal_->Forget(e.job_id);
        continue;
      }
      if (!final && !e.spool_handle) {
        // The spooler may have it, under a handle nobody knows: running it
        // again could print it twice, so it fails.
        last = gateway::JobStatusData{e.job_id, std::string(gateway::JobStatusText(gateway::JobStatus::kFailed)),
                                      gateway::JobStatusError{kSpoolError, kStoppedWhileSubmitting}, std::nullopt};
        final = true;
        logger_.Warn("job failed", {{"job_id", e.job_id}, {"code", kSpoolError}, {"message", kStoppedWhileSubmitting}});
      }
      JobRecord& record = jobs_[e.job_id];
      record.printer = e.printer;
      record.spool_handle = e.spool_handle;
      record.last_report = std::make_shared<const gateway::JobStatusData>(last);
      record.final = final;
      // A non-final entry restored as failed gets flushed = false, so its new failure report is
      // sent.
      record.flushed = final && e.flushed;
      // Fresh sequence numbers follow the journal's order, so resends go out in that order.
      record.report_seq = ++last_report_seq_;
      if (final) {
        ended_.insert({record.report_seq, e.job_id});
        if (!record.flushed) unflushed_.insert({record.report_seq, e.job_id});
        // Re-records the entry so the journal holds the failed report instead of the submitting
        // state.
        if (e.submitting) JournalLocked(e.job_id, record);
        continue;
      }
      Resumed r{{},
                nullptr,
                e.job_id,
                e.printer,
                {*e.spool_handle, e.last_report.status == gateway::JobStatusText(gateway::JobStatus::kPrinting)}};
      CancelFunc cancel;
      std::tie(r.ctx, cancel) = WithCancel(Context::Background());
      r.job = NewJobLocked(e.job_id, record, std::move(cancel));
      resumed.push_back(std::move(r));
    }
    ForgetEndedLocked();
  }
  // StartJob can call Report, which takes mu_, so the resumed jobs start only after the lock is
  // released.
  for (auto& r : resumed) {
    logger_.Info("job resumed", {{"job_id", r.job_id}, {"printer", r.printer}, {"handle", r.spooled.handle}});
    gateway::JobDispatchData dispatch;
    dispatch.job_id = r.job_id;
    dispatch.printer_system_name = r.printer;
    StartJob(r.ctx, std::move(r.job), std::move(dispatch), std::move(r.spooled));
  }
  Notify();
}

bool Agent::StopJobs() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(mu_);
    // Set first, under mu_, so no dispatch that arrives after this can add a job the loop below
    // misses.
    stopping_ = true;
    for (const auto& [id, record] : jobs_) {
      if (auto job = record.job.lock()) cancels.push_back(job->cancel);
    }
  }
  for (const auto& cancel : cancels) cancel();
  // Waits up to stop_limit for every handle to be released. The journal is written whether or not
  // all of them ended.
  bool ended = live_->WaitNone(Clock::now() + settings_.stop_limit);
  if (journal_) journal_->Write();
  return ended;
}

void Agent::CancelJob(const std::string& job_id) {
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    auto it = jobs_.find(job_id);
    // An unknown job id is ignored.
    if (it == jobs_.end()) return;
    JobRecord& record = it->second;
    if (!record.withdrawn) {
      if (record.final) ended_.erase({record.report_seq, job_id});
      // On its first withdrawal, a job moves from ended_ to withdrawn_, ordered by withdrawal
      // count, so a repeated cancel never adds it twice. The record itself stays until
      // ForgetEndedLocked trims it.
      withdrawn_.insert({++last_withdrawal_, job_id});
    }
    record.withdrawn = true;
    if (auto job = record.job.lock()) cancel = job->cancel;
    // A withdrawn job is not followed again after a restart.
    if (journal_) journal_->Forget(job_id);
    ForgetEndedLocked();
  }
  if (cancel) cancel();
  if (journal_) journal_->Write();
}

bool Agent::Withdrawn(JobHandle& job) {
  const std::string& job_id = static_cast<const Job&>(job).id;
  MutexLock lock(mu_);
  // at() needs the record. ForgetEndedLocked never erases one whose handle is still held, so a
  // runner's own job is always present.
  return jobs_.at(job_id).withdrawn;
}

void Agent::Report(JobHandle& job, const JobReport& report) {
  // Every handle this host receives is one it made in StartJob.
  const std::string& job_id = static_cast<const Job&>(job).id;
  auto record = std::make_shared<const gateway::JobStatusData>(gateway::JobStatusData{
      job_id, std::string(gateway::JobStatusText(report.status)), report.error, report.completion_confidence});
  bool final = gateway::IsFinal(report.status);
  {
    MutexLock lock(mu_);
    JobRecord& entry = jobs_.at(job_id);
    // The record leaves the sets under its old sequence number and goes back under the new one, so
    // the sets hold only the latest report.
    unflushed_.erase({entry.report_seq, job_id});
    if (entry.final && !entry.withdrawn) ended_.erase({entry.report_seq, job_id});
    entry.last_report = std::move(record);
    entry.final = final;
    entry.flushed = false;
    entry.report_seq = ++last_report_seq_;
    // Resetting queued_on lets ResendUnflushed offer the new report even on a session that carried
    // the old one.
    entry.queued_on = 0;
    entry.submitting = false;
    // A report without a spool handle keeps the one known before.
    if (report.spool_handle) entry.spool_handle = report.spool_handle;
    if (final) {
      status_.last_job = std::chrono::system_clock::now();
      unflushed_.insert({entry.report_seq, job_id});
      if (!entry.withdrawn) ended_.insert({entry.report_seq, job_id});
    }
    if (session_) QueueReportLocked(*session_, job_id, entry);
    // A withdrawn job's reports are still sent but never journaled.
    if (journal_ && !entry.withdrawn) JournalLocked(job_id, entry);
    if (final) ForgetEndedLocked();
  }
  if (journal_) journal_->Write();
  Notify();
}

// Marks the job as submitting, so a restart that finds no spool handle fails it instead of running
// it again.
void Agent::Submitting(JobHandle& job) {
  const std::string& job_id = static_cast<const Job&>(job).id;
  {
    MutexLock lock(mu_);
    JobRecord& entry = jobs_.at(job_id);
    entry.submitting = true;
    if (!journal_ || entry.withdrawn) return;
    JournalLocked(job_id, entry);
  }
  // On disk before the spooler sees the job.
  journal_->Write();
}

void Agent::JournalLocked(const std::string& job_id, const JobRecord& record) {
  JournalEntry e;
  e.job_id = job_id;
  e.printer = record.printer;
  e.spool_handle = record.spool_handle;
  // A job with no report yet is journaled with a status holding only its id.
  e.last_report = record.last_report ? *record.last_report : gateway::JobStatusData{job_id};
  e.flushed = record.flushed;
  e.submitting = record.submitting;
  e.updated = std::chrono::system_clock::now();
  journal_->Record(std::move(e));
}

bool Agent::QueueReportLocked(Session& s, const std::string& job_id, JobRecord& record) {
  auto msg = gateway::NewMessage(std::string(gateway::kTypeJobStatus), *record.last_report);
  if (!msg.ok()) {
    logger_.Error("build job.status", {{"job_id", job_id}, {"error", msg.error()}});
    // Returns true on a build failure, so ResendUnflushed goes on to later reports; false means
    // only that the queue is full.
    return true;
  }
  Outbound item{*std::move(msg), nullptr};
  if (record.final) {
    // Runs on the writer once the report is on the wire; until then the
    // report is offered again whenever a queue has room for it.
    item.on_sent = [this, job_id, seq = record.report_seq] {
      MutexLock lock(mu_);
      // A repeated dispatch's answer may go out after the job was forgotten.
      auto it = jobs_.find(job_id);
      if (it == jobs_.end()) return;
      JobRecord& r = it->second;
      // A different sequence number means a newer report replaced this one, so only that report's
      // own callback marks the job flushed.
      if (r.report_seq != seq || r.flushed) return;
      r.flushed = true;
      unflushed_.erase({seq, job_id});
      if (journal_) journal_->MarkFlushed(job_id);
      ForgetEndedLocked();
    };
  }
  if (!s.Offer(std::move(item))) return false;
  // The session serial lets ResendUnflushed skip reports already queued on this session; a new
  // session has a different serial.
  if (record.final) record.queued_on = s.Serial();
  return true;
}

void Agent::ResendUnflushed(Session& s) {
  MutexLock lock(mu_);
  // Goes in sequence order, so the oldest unsent final reports are offered first.
  for (const auto& [seq, id] : unflushed_) {
    JobRecord& record = jobs_.at(id);
    if (record.queued_on == s.Serial()) continue;
    if (!QueueReportLocked(s, id, record)) return;  // full: the rest waits for room
  }
}

void Agent::ForgetEndedLocked() {
  // A job whose final report is not written yet stays, however many there
  // are; so does one a runner still holds, until a later job ends.
  const size_t limit = settings_.journal_limits.max_entries;
  // Trims ended_ and then withdrawn_, each to the limit on its own. With max_entries 2 and three
  // flushed, unheld jobs in ended_, the oldest is erased. Skipped records can leave a set above
  // the limit.
  for (auto* ended : {&ended_, &withdrawn_}) {
    for (auto it = ended->begin(); ended->size() > limit && it != ended->end();) {
      auto record = jobs_.find(it->second);
      if ((record->second.final && !record->second.flushed) || !record->second.job.expired()) {
        ++it;
        continue;
      }
      jobs_.erase(record);
      it = ended->erase(it);
    }
  }
}

}  // namespace qv::agent
