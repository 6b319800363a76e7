#include "jobs/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace qv::jobs {

namespace {

constexpr char kContentUnavailable[] = "content_unavailable";

// What the job reports when its worker is not done by the spool time-out.
std::string TimeOutMessage(Duration timeout) {
  return "The job did not reach the local spooler within " + FormatDuration(timeout) +
         "; a driver or network call appears to be stuck.";
}

}  // namespace

// The staged copy of a document: a private file in the staging folder,
// written piece by piece as the document arrives and removed when the object
// goes. Written on the transfer engine's thread while the job's thread
// waits, then handed to the submission's thread.
class Runner::StagedFile {
 public:
  static Result<std::unique_ptr<StagedFile>> Create(const std::string& staging_dir) {
    std::string dir = staging_dir;
    if (dir.empty()) {
      const char* tmp = getenv("TMPDIR");
      dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string path = dir + "/qvjob-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (fd < 0) return PathError("open", dir + "/qvjob-*", errno);
    return std::unique_ptr<StagedFile>(new StagedFile(std::move(path), fd));
  }
  ~StagedFile() {
    Close();
    unlink(path_.c_str());
  }
  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // An error on closing is ignored: the spooler reads what was written.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& Path() const { return path_; }

 private:
  StagedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// The worker's result, handed over once. The runner may stop waiting for it
// (spool time-out); the worker then logs its late outcome itself. Put runs
// on the worker's thread, Take on the job's.
class Runner::ResultSlot {
 public:
  explicit ResultSlot(Logger log) : log_(std::move(log)) {}

  // Called once by the worker.
  void Put(SubmitResult r) {
    bool abandoned = false;
    {
      MutexLock lock(mu_);
      abandoned = abandoned_;
      if (!abandoned) result_ = std::move(r);
    }
    if (abandoned) {
      log_.Warn("abandoned job execution finally returned", {{"handle", r.handle}, {"error", r.err}});
      return;
    }
    cv_.NotifyAll();
  }

  // Waits until `deadline` for the result; nullopt (and the slot abandoned) on time-out.
  std::optional<SubmitResult> Take(Clock::time_point deadline) {
    MutexLock lock(mu_);
    while (!result_ && cv_.WaitUntil(mu_, deadline)) {
    }
    if (!result_) {
      abandoned_ = true;
      return std::nullopt;
    }
    return std::move(result_);
  }

 private:
  const Logger log_;
  Mutex mu_;
  CondVar cv_;
  std::optional<SubmitResult> result_ GUARDED_BY(mu_);
  bool abandoned_ GUARDED_BY(mu_) = false;
};

Runner::Runner(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler,
               std::shared_ptr<JobHost> host, RunnerSettings settings)
    : client_(std::move(client)),
      spooler_(std::move(spooler)),
      host_(std::move(host)),
      settings_(std::move(settings)),
      tracker_(std::make_unique<Tracker>(
          spooler_, host_,
          [this](const Context& job_ctx, JobHandle& job, const std::string& job_id, const std::string& code,
                 const std::string& message) { FailJob(job_ctx, job, job_id, code, message); },
          TrackerSettings{settings_.poll_period, settings_.failure_limit, settings_.cancel_limit,
                          settings_.start_thread})) {}

JobRunner Runner::AsJobRunner() {
  std::weak_ptr<Runner> weak = weak_from_this();
  return [weak](const Context& ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch,
                std::optional<SpooledJob> spooled) {
    if (auto self = weak.lock()) self->RunJob(ctx, std::move(job), std::move(dispatch), std::move(spooled));
  };
}

void Runner::RunJob(const Context& job_ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch,
                    std::optional<SpooledJob> spooled) {
  if (spooled) {
    TrackJob(job_ctx, std::move(job), dispatch.job_id, dispatch.printer_system_name, spooled->handle,
             spooled->printing_reported);
    return;
  }
  Logger log = host_->logger().With(
      {{"job_id", dispatch.job_id}, {"printer", dispatch.printer_system_name}, {"format", dispatch.content.format}});
  auto deadline = Clock::now() + settings_.spool_timeout;
  auto timed_out = [&] {
    FailJob(job_ctx, *job, dispatch.job_id, kSpoolError, TimeOutMessage(settings_.spool_timeout));
  };

  // The fetch waits on this thread, bounded by the spool time-out: the
  // transfer engine ends it there, so it never outlives the job.
  std::unique_ptr<StagedFile> file;
  {
    auto [fetch_ctx, release] = WithDeadline(job_ctx, deadline);
    Defer release_fetch(release);
    if (std::optional<SubmitResult> failed = Stage(log, fetch_ctx, dispatch, file)) {
      if (job_ctx.Done()) return;
      if (fetch_ctx.Err().Is(ErrDeadlineExceeded())) {
        timed_out();
        return;
      }
      FailJob(job_ctx, *job, dispatch.job_id, failed->fail_code, failed->fail_msg);
      return;
    }
  }

  auto slot = std::make_shared<ResultSlot>(log);
  // The one thread nobody joins: a submission stuck in a driver call cannot
  // be interrupted, so at the deadline the job stops waiting and leaves the
  // worker to finish on its own. It owns copies of everything it touches,
  // and the job's handle, so that a stopping host waits for it. The staged
  // file goes once the spooler has it, before the result is handed over.
  std::shared_ptr<StagedFile> staged = std::move(file);
  Result<std::thread> worker =
      settings_.start_thread([self = shared_from_this(), slot, log, job_ctx, dispatch, job, staged]() mutable {
        SubmitResult result = self->Submit(log, job_ctx, *job, dispatch, staged->Path());
        staged.reset();
        slot->Put(std::move(result));
      });
  if (!worker.ok()) {
    FailJob(job_ctx, *job, dispatch.job_id, kSpoolError, "Could not start the job: " + worker.error().text());
    return;
  }
  worker->detach();

  std::optional<SubmitResult> result = slot->Take(deadline);
  if (!result) {
    timed_out();
    return;
  }
  if (!result->fail_code.empty()) {
    if (job_ctx.Done()) return;
    FailJob(job_ctx, *job, dispatch.job_id, result->fail_code, result->fail_msg);
    return;
  }
  host_->Report(*job, {.status = gateway::JobStatus::kSent, .spool_handle = result->handle});
  TrackJob(job_ctx, std::move(job), dispatch.job_id, dispatch.printer_system_name, result->handle);
}

std::optional<Runner::SubmitResult> Runner::Stage(const Logger& log, const Context& fetch_ctx,
                                                  const gateway::JobDispatchData& dispatch,
                                                  std::unique_ptr<StagedFile>& file) {
  auto stage_failure = [](const Error& err) {
    return SubmitResult{"", kSpoolError, "Could not stage the document locally: " + err.text(), err};
  };
  log.Info("job: fetching content");
  // The file is made when the first bytes arrive, so a job waiting for its
  // turn holds no descriptor, and a fetch that fails leaves nothing behind.
  Error stage_error;
  auto sink = [&](std::string_view piece) -> Error {
    if (!file) {
      auto created = StagedFile::Create(settings_.staging_dir);
      if (!created.ok()) return stage_error = created.error();
      file = std::move(*created);
    }
    return stage_error = file->Write(piece);
  };
  auto fetched = FetchContent(fetch_ctx, dispatch, sink);
  if (!fetched.ok()) {
    file.reset();
    if (!stage_error.ok()) return stage_failure(stage_error);
    return SubmitResult{"", kContentUnavailable, "Could not fetch the job's document: " + fetched.error().text(),
                        fetched.error()};
  }
  log.Info("job: content fetched", {{"bytes", *fetched}});
  if (!file) {  // an empty document
    auto created = StagedFile::Create(settings_.staging_dir);
    if (!created.ok()) return stage_failure(created.error());
    file = std::move(*created);
  }
  file->Close();
  return std::nullopt;
}

Runner::SubmitResult Runner::Submit(const Logger& log, const Context& job_ctx, JobHandle& job,
                                    const gateway::JobDispatchData& dispatch, const std::string& path) {
  log.Info("job: submitting to spooler");
  cups::SubmitRequest req;
  req.printer_system_name = dispatch.printer_system_name;
  req.title = dispatch.title;
  req.copies = dispatch.copies;
  req.format = dispatch.content.format;
  req.options = dispatch.options;
  req.path = path;
  host_->Submitting(job);
  auto handle = spooler_->Submit(job_ctx, req);
  if (!handle.ok()) {
    return {"", kSpoolError, "The local spooler rejected the job: " + handle.error().text(), handle.error()};
  }
  log.Info("job: spooled", {{"handle", *handle}});
  return {*handle, "", "", {}};
}

Result<uint64_t> Runner::FetchContent(const Context& ctx, const gateway::JobDispatchData& dispatch,
                                      const api::DocumentSink& sink) {
  const auto& content = dispatch.content;
  if (content.url) return client_->FetchURLContent(ctx, *content.url, &content.fetch_auth, sink);
  if (content.is_inline) return client_->FetchInlineContent(ctx, dispatch.job_id, sink);
  return Error::New("dispatch carried neither a url nor inline content");
}

void Runner::FailJob(const Context& job_ctx, JobHandle& job, const std::string& job_id, const std::string& code,
                     const std::string& message) {
  if (job_ctx.Done()) return;
  host_->logger().Warn("job failed", {{"job_id", job_id}, {"code", code}, {"message", message}});
  host_->Report(job, {.status = gateway::JobStatus::kFailed, .error = gateway::JobStatusError{code, message}});
}

void Runner::TrackJob(const Context& job_ctx, std::shared_ptr<JobHandle> job, const std::string& job_id,
                      const std::string& printer, const std::string& spool_handle, bool printing_reported) {
  tracker_->Track(job_ctx, std::move(job), job_id, printer, spool_handle, printing_reported);
}

}  // namespace qv::jobs
