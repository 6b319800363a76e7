#include "agent/agent.h"

#include <mutex>
#include <random>
#include <thread>

#include "agent/session.h"

namespace qv::agent {

namespace {

// The process-wide pseudo-random generator behind the back-off jitter.
int64_t DrawUniform(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

bool IsFinal(const std::string& status) {
  return status == gateway::kStatusSucceeded || status == gateway::kStatusFailed;
}

}  // namespace

const Error& ErrRevoked() {
  static const Error err = Error::New("device was revoked; re-enroll with a new enrollment token");
  return err;
}

const Error& ErrAnotherAgent() {
  static const Error err = Error::New("another agent connected for this device");
  return err;
}

bool IsRevoked(const Error& err) {
  const auto* api_err = err.As<api::apiError>();
  return api_err != nullptr && api_err->Code == "invalid_device_token";
}

std::shared_ptr<Agent> New(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler,
                           std::optional<Logger> logger, AgentSettings settings) {
  return std::shared_ptr<Agent>(
      new Agent(std::move(client), std::move(spooler), logger ? *logger : Logger(), std::move(settings)));
}

Agent::Agent(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler, Logger logger,
             AgentSettings settings)
    : client_(std::move(client)),
      spooler_(std::move(spooler)),
      logger_(std::move(logger)),
      settings_(std::move(settings)) {
  if (!settings_.draw) settings_.draw = DrawUniform;
  if (!settings_.sleep) settings_.sleep = [](const Context& ctx, Duration d) { return ctx.WaitFor(d); };
}

void Agent::SetStatusListener(std::function<void(const Status&)> listener) { onStatus_ = std::move(listener); }

void Agent::SetJobRunner(JobRunner runner) { runner_ = std::move(runner); }

Error Agent::Run(const Context& ctx) {
  if (Error err = syncAll(ctx)) {
    if (IsRevoked(err)) return ErrRevoked();
    logger_.Warn("initial sync failed", {{"error", err}});
  }
  // The sync thread belongs to ctx, not to Run: it outlives a terminal error.
  std::thread([self = shared_from_this(), ctx] { self->syncLoop(ctx); }).detach();

  Duration backoff = settings_.initial_backoff;
  for (;;) {
    auto start = Clock::now();
    Error err = runSession(ctx);
    if (ctx.Done()) return {};
    if (err.Is(ErrRevoked()) || err.Is(ErrAnotherAgent())) return err;
    if (err) logger_.Warn("connection lost", {{"error", err}});
    Duration c = Clock::now() - start > settings_.long_session ? settings_.initial_backoff : backoff;
    if (settings_.sleep(ctx, drawWait(c))) return {};
    backoff = std::min(2 * c, settings_.max_backoff);
  }
}

Duration Agent::drawWait(Duration c) {
  auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(c) / 2;
  if (half.count() <= 0) return half;
  return half + std::chrono::nanoseconds(settings_.draw(half.count()));
}

Error Agent::syncAll(const Context& ctx) {
  auto printers = spooler_->ListPrinters(ctx);
  if (!printers.ok()) return printers.err;
  std::vector<api::ReportedPrinter> reported;
  reported.reserve(printers.value.size());
  for (const auto& p : printers.value) {
    reported.push_back({p.SystemName, p.State, p.Capabilities.value_or(json::Object())});
  }
  if (Error err = client_->SyncPrinters(ctx, reported)) return err;
  {
    std::lock_guard lock(mu_);
    status_.Printers = static_cast<int>(reported.size());
  }
  notify();
  return client_->SyncScales(ctx);
}

void Agent::syncLoop(const Context& ctx) {
  auto next = Clock::now() + settings_.sync_interval;
  while (!ctx.WaitUntil(next)) {
    if (Error err = syncAll(ctx); err && !ctx.Done()) logger_.Warn("sync failed", {{"error", err}});
    // Like a ticker: a sync that overran an interval skips the ticks it missed.
    next += settings_.sync_interval;
    auto now = Clock::now();
    while (next <= now) next += settings_.sync_interval;
  }
}

void Agent::notify() {
  if (!onStatus_) return;
  std::lock_guard notify_lock(notifyMu_);
  Status snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = status_;
    for (const auto& [id, state] : jobs_) {
      if (!state->final) ++snapshot.ActiveJobs;
    }
  }
  onStatus_(snapshot);
}

void Agent::setSession(std::shared_ptr<session> s) {
  {
    std::lock_guard lock(mu_);
    status_.Connected = s != nullptr;
    session_ = std::move(s);
  }
  notify();
}

void Agent::handleMessage(const Context& ctx, const std::string& type, const std::optional<std::string>& data) {
  if (type == gateway::kTypePong) return;
  if (type == gateway::kTypeWelcome) {
    if (!data) return;
    auto welcome = gateway::DecodeWelcome(*data);
    if (welcome.ok()) logger_.Info("connected", {{"device_id", welcome.value.DeviceID}});
    return;
  }
  if (type == gateway::kTypeJobCancel) {
    auto cancel = data ? gateway::DecodeJobCancel(*data) : Result<gateway::JobCancelData>(Error::New("missing data"));
    if (!cancel.ok()) {
      logger_.Warn("malformed job.cancel", {{"error", cancel.err}});
      return;
    }
    cancelJob(cancel.value.JobID);
    return;
  }
  if (type == gateway::kTypeJobDispatch) {
    auto dispatch =
        data ? gateway::DecodeJobDispatch(*data) : Result<gateway::JobDispatchData>(Error::New("missing data"));
    if (!dispatch.ok()) {
      logger_.Warn("malformed job.dispatch", {{"error", dispatch.err}});
      return;
    }
    handleDispatch(std::move(dispatch.value));
    return;
  }
  logger_.Debug("ignoring unknown message", {{"type", type}});
}

void Agent::handleDispatch(gateway::JobDispatchData dispatch) {
  std::shared_ptr<jobState> state;
  Context job_ctx;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(dispatch.JobID); it != jobs_.end()) {
      // Already known: answer with the last report instead of printing twice.
      if (it->second->lastReport && session_) queueReportLocked(*session_, dispatch.JobID, it->second);
      return;
    }
    // A job outlives reconnects and Run itself: only its own cancel or the
    // end of the process stops it.
    CancelFunc cancel;
    std::tie(job_ctx, cancel) = WithCancel(Context::Background());
    state = std::make_shared<jobState>();
    state->cancel = std::move(cancel);
    jobs_[dispatch.JobID] = state;
  }
  logger_.Info("job dispatched", {{"job_id", dispatch.JobID}, {"printer", dispatch.PrinterSystemName}});
  if (runner_) {
    std::thread([self = shared_from_this(), runner = runner_, job_ctx, state, dispatch = std::move(dispatch)]() mutable {
      runner(job_ctx, std::move(state), std::move(dispatch));
    }).detach();
  }
  notify();
}

void Agent::cancelJob(const std::string& job_id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    cancel = it->second->cancel;
  }
  cancel();
}

void Agent::report(const std::string& job_id, const std::shared_ptr<jobState>& state,
                   const gateway::JobStatusData& record) {
  auto copy = std::make_shared<const gateway::JobStatusData>(record);
  bool final = IsFinal(copy->Status);
  {
    std::lock_guard lock(mu_);
    state->lastReport = std::move(copy);
    state->final = final;
    state->flushed = false;
    if (final) status_.LastJob = std::chrono::system_clock::now();
    if (session_) queueReportLocked(*session_, job_id, state);
  }
  notify();
}

void Agent::queueReportLocked(session& s, const std::string& job_id, const std::shared_ptr<jobState>& state) {
  auto msg = gateway::NewMessage(std::string(gateway::kTypeJobStatus), *state->lastReport);
  if (!msg.ok()) {
    logger_.Error("build job.status", {{"job_id", job_id}, {"error", msg.err}});
    return;
  }
  outbound item{std::move(msg.value), nullptr};
  if (state->final) {
    // Runs on the writer once the report is on the wire; until then the
    // report is sent again at every new session.
    item.onSent = [this, state] {
      std::lock_guard lock(mu_);
      state->flushed = true;
    };
  }
  s.offer(std::move(item));
}

void Agent::resendUnflushed(session& s) {
  std::lock_guard lock(mu_);
  for (const auto& [id, state] : jobs_) {
    if (state->final && !state->flushed) queueReportLocked(s, id, state);
  }
}

}  // namespace qv::agent
