// What a job's runner sees of the agent, and how the agent starts one.
//
// The registry (Agent) creates one JobState per dispatched job and starts the
// installed JobRunner on a thread of its own for it. The runner reports the
// job's progress back through JobHost::report, from that thread or any other.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "gateway/protocol.h"

namespace qv::agent {

// One registry entry. `cancel` is set once at registration; the other fields
// are guarded by the agent's mu_ and only touched by the agent.
struct JobState {
  CancelFunc cancel;
  std::shared_ptr<const gateway::JobStatusData> last_report;  // guarded by mu_
  bool final = false;                                         // guarded by mu_
  bool flushed = false;                                       // guarded by mu_
};

// What a job's runner calls back; implemented by Agent.
class JobHost {
 public:
  virtual ~JobHost() = default;
  // Records the job's new status and sends it on the live session, if any.
  virtual void Report(const std::string& job_id, const std::shared_ptr<JobState>& state,
                      const gateway::JobStatusData& record) = 0;
  virtual const Logger& logger() const = 0;
};

// Runs one job to its end. Started by the registry on a thread of its own
// with the job's context, which only a "job.cancel" for the job ends.
using JobRunner =
    std::function<void(const Context& job_ctx, std::shared_ptr<JobState> state, gateway::JobDispatchData dispatch)>;

}  // namespace qv::agent
