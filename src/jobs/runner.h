// The job runner: carries one dispatched job from the gateway to the local
// spooler and follows it there until it leaves the queue.
//
// One Runner serves every job. The registry calls RunJob on a thread of its
// own per job, so RunJob, TrackJob and FailJob run on many threads at once;
// the Runner holds no mutable state, and the client, spooler and host it uses
// are shared by all jobs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/client.h"
#include "base/context.h"
#include "cups/spooler.h"
#include "gateway/protocol.h"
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
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(std::shared_ptr<api::Client> client, std::shared_ptr<cups::Spooler> spooler, std::shared_ptr<JobHost> host,
         RunnerSettings settings = {});

  // Runs one job until it is handed to tracking and tracked to its end, has
  // failed, or was cancelled. With `spooled` the spooler already holds the
  // job and it is only tracked. Blocks the calling thread.
  void RunJob(const Context& job_ctx, std::shared_ptr<JobHandle> job, gateway::JobDispatchData dispatch,
              std::optional<SpooledJob> spooled = std::nullopt);

  // Follows the job the spooler knows as `spool_handle`; reports kPrinting
  // once (unless `printing_reported`) and kSucceeded when it is done. A
  // withdrawn job is cancelled there; one whose host stops stays.
  void TrackJob(const Context& job_ctx, JobHandle& job, const std::string& job_id, const std::string& spool_handle,
                bool printing_reported = false);

  // Reports a failure, unless the job was cancelled.
  void FailJob(const Context& job_ctx, JobHandle& job, const std::string& job_id, const std::string& code,
               const std::string& message);

  // The job's document: from its URL when it names one, else inline from the service.
  Result<std::string> FetchContent(const Context& ctx, const gateway::JobDispatchData& dispatch);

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

  SubmitResult Work(const Logger& log, const Context& job_ctx, JobHandle& job,
                    const gateway::JobDispatchData& dispatch);

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<cups::Spooler> spooler_;
  std::shared_ptr<JobHost> host_;
  RunnerSettings settings_;
};

}  // namespace qv::jobs
