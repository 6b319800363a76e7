// What a job's runner sees of its host, and how the host starts one.
//
// The host (the agent's job registry) makes one JobHandle per dispatched job
// and starts the installed JobRunner for it on a thread of its own. The
// runner reports the job's progress back through JobHost::Report, from that
// thread or any other.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "gateway/protocol.h"

namespace qv {

// The error code of a job that the local spooler did not take, or lost track of.
inline constexpr char kSpoolError[] = "spool_error";

// A dispatched job as its host knows it. The runner holds it only to hand it
// back with each report; what it stands for is the host's own business. The
// runner keeps its reference for as long as any of its threads still works on
// the job: when the host stops, it waits for every handle to be let go.
class JobHandle {
 public:
  virtual ~JobHandle() = default;
};

// One step of a job's progress.
struct JobReport {
  gateway::JobStatus status = gateway::JobStatus::kSent;
  std::optional<gateway::JobStatusError> error;      // why it failed
  std::optional<std::string> completion_confidence;  // who says it succeeded
  std::optional<std::string> spool_handle;           // with kSent: the spooler's name for the job
};

// What a job's runner calls back; implemented by the agent.
class JobHost {
 public:
  virtual ~JobHost() = default;
  // Records the job's new status and sends it on the live session, if any.
  // `job` is a handle this host made.
  virtual void Report(JobHandle& job, const JobReport& report) = 0;
  // The runner is about to hand the job to the spooler. Until it reports
  // "sent" or a failure, the spooler may hold the job without the host
  // knowing its handle: a host stopped meanwhile must not run it again.
  virtual void Submitting(JobHandle& job) = 0;
  // Whether the job's context ended because the service withdrew the job,
  // rather than because the host is stopping: only a withdrawn job is taken
  // out of the spooler.
  virtual bool Withdrawn(JobHandle& job) = 0;
  virtual const Logger& logger() const = 0;
};

// A job the spooler already held when the host started: the runner only
// follows it there.
struct SpooledJob {
  std::string handle;
  bool printing_reported = false;  // "printing" went out before the restart
};

// Runs one job to its end. Started by the host on a thread of its own with
// the job's context, which a "job.cancel" for the job or the host's stop
// ends. With `spooled`, `dispatch` holds only the job id and the printer.
using JobRunner = std::function<void(const Context& job_ctx, std::shared_ptr<JobHandle> job,
                                     gateway::JobDispatchData dispatch, std::optional<SpooledJob> spooled)>;

}  // namespace qv
