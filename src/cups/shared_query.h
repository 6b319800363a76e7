// One tool query shared by every caller that asks for it at about the same
// time, so that many jobs polling the spooler start one process, not one each.
//
// Called from any number of threads at once (each job's tracking). At most one
// run of the query is under way at any time. A caller that arrives while a run
// is under way waits for the run after it, which starts when the current one
// ends and is shared by everyone who arrived meanwhile: every answer comes from
// a run that started after its caller asked, so a job submitted just before a
// query was asked for is never missing from the answer. Runs start at least
// `spacing` apart, so a steady stream of callers (hundreds of jobs polling)
// costs a few runs a second rather than one run after another; a caller then
// waits at most about `spacing` plus two runs. A caller whose context ends
// stops waiting at once; a run that nobody waits for any more is killed.
//
// The runs are made one after another by a thread of the query's own, started
// by the first caller and joined by the destructor, which kills a run still
// under way.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "cups/command.h"

namespace qv::cups {

class SharedQuery {
 public:
  SharedQuery(std::string name, std::vector<std::string> args, Duration spacing);
  ~SharedQuery();
  SharedQuery(const SharedQuery&) = delete;
  SharedQuery& operator=(const SharedQuery&) = delete;

  // The output of a run of the query that started after this call began,
  // made with `run`; or, when `ctx` ends first, an error in the runner's form.
  CommandOutput Get(const Context& ctx, const Runner& run) LOCKS_EXCLUDED(mu_);

  // How many callers are waiting for an answer right now.
  int Waiting() const LOCKS_EXCLUDED(mu_);

 private:
  struct Flight;

  // Makes `f` the run under way, to start once `spacing` has passed since the
  // last start, and wakes the worker for it.
  void ScheduleLocked(const std::shared_ptr<Flight>& f) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The worker: makes each scheduled run until the query goes.
  void Work() LOCKS_EXCLUDED(mu_);
  // Blocks until a run is scheduled; null when the query is going.
  std::shared_ptr<Flight> NextRun() LOCKS_EXCLUDED(mu_);
  // Hands `out` to the run's callers and schedules the next run if anyone waits for it.
  void Finish(const std::shared_ptr<Flight>& f, CommandOutput out) LOCKS_EXCLUDED(mu_);
  // The runner's error form, for a caller that stopped waiting.
  CommandOutput Abandoned(const Error& cause) const;

  const std::string name_;
  const std::vector<std::string> args_;
  const Duration spacing_;

  mutable Mutex mu_;
  CondVar cv_;
  std::shared_ptr<Flight> running_ GUARDED_BY(mu_);  // scheduled or under way
  std::shared_ptr<Flight> next_ GUARDED_BY(mu_);     // the run after it
  Clock::time_point last_start_ GUARDED_BY(mu_) = Clock::time_point::min();
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace qv::cups
