// The job runner: carries one dispatched job from the gateway to the local
// spooler and follows it there until it leaves the queue.
//
// One Runner serves every job. The registry calls RunJob on a thread of its
// own per job, so RunJob, TrackJob and FailJob run on many threads at once;
// the spooled jobs are followed together by the Runner's tracker, which has
// threads of its own; the client, spooler and host it uses are shared by all
// jobs. A document streams into its staged file on the client's transfer
// engine thread while the job's thread waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "base/context.h"
#include "base/thread.h"
#include "cups/spooler.h"
#include "gateway/protocol.h"
#include "jobs/tracker.h"
#include "jobseam/job_seam.h"

namespace qv::jobs {

struct RunnerSettings {
  // Longest time the worker may take to fetch, stage and submit a job.
  Duration spool_timeout = std::chrono::minutes(3);
  // Time between two status queries of a spooled job.
  Duration poll_period = std::chrono::seconds(2);
  // Consecutive failed queries after which the job is given up.
  int failure_limit = 10;
  // Longest time the spooler's cancel may take when the service withdraws a job.
  Duration cancel_limit = std::chrono::seconds(10);
  // Where documents are staged; empty: $TMPDIR, else /tmp.
  std::string staging_dir;
  // How the job's worker and the tracker's threads start.
  ThreadStarter start_thread = StartThread;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler, std::shared_ptr<JobHost> host,
         RunnerSettings settings = {});

  // Runs one job until it is handed to tracking, has failed, or was
  // cancelled; the tracker holds `job` until the job's end. With `spooled`
  // the spooler already holds the job and it is only tracked. Blocks the
  // calling thread until the spooler has accepted the job.
  void RunJob(const Context& job_ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch,
              std::optional<SpooledJob> spooled = std::nullopt);

  // Hands the job the spooler knows as `spool_handle`, sent to `printer`, to
  // the tracker and returns: it reports kPrinting once (unless
  // `printing_reported`) and kSucceeded when the job is done. A withdrawn job
  // is cancelled there; one whose host stops stays.
  void TrackJob(const Context& job_ctx, std::shared_ptr<JobHandle> job, const std::string& job_id,
                const std::string& printer, const std::string& spool_handle, bool printing_reported = false);

  // Reports a failure, unless the job was cancelled.
  void FailJob(const Context& job_ctx, JobHandle& job, const std::string& job_id, const std::string& code,
               const std::string& message);

  // The job's document, streamed into `sink`: from its URL when it names
  // one, else inline from the service. Returns its length.
  Result<uint64_t> FetchContent(const Context& ctx, const gateway::JobDispatchData& dispatch,
                                const api::DocumentSink& sink);

  // Adapts this runner to the registry's seam.
  JobRunner AsJobRunner();

 private:
  struct SubmitResult {
    std::string handle;
    std::string fail_code;
    std::string fail_msg;
    Error err;
  };
  class ResultSlot;
  class StagedFile;

  // Fetches the document into a staged file, on the calling thread; the
  // failure when it could not, with `file` then left empty.
  std::optional<SubmitResult> Stage(const Logger& log, const Context& fetch_ctx,
                                    const gateway::JobDispatchData& dispatch, std::unique_ptr<StagedFile>& file);
  SubmitResult Submit(const Logger& log, const Context& job_ctx, JobHandle& job,
                      const gateway::JobDispatchData& dispatch, const std::string& path);

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<cups::Spooler> spooler_;
  std::shared_ptr<JobHost> host_;
  RunnerSettings settings_;
  // Last: its threads call back into the runner until it is gone.
  std::unique_ptr<Tracker> tracker_;
};

}  // namespace qv::jobs
