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
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cups/command.h"

namespace qv::cups {

class SharedQuery {
 public:
  SharedQuery(std::string name, std::vector<std::string> args, Duration spacing);

  // The output of a run of the query that started after this call began,
  // made with `run`; or, when `ctx` ends first, an error in the runner's form.
  CommandOutput Get(const Context& ctx, const Runner& run);

  // How many callers are waiting for an answer right now.
  int Waiting() const;

 private:
  // One run and the callers waiting for it.
  struct Flight {
    Runner run;
    std::shared_ptr<Context> ctx;  // set when it is scheduled
    CancelFunc cancel;             // kills the run; set when it is scheduled
    Clock::time_point not_before;  // the run starts then, not earlier; set when it is scheduled
    int waiters = 0;               // guarded by State::mu
    bool done = false;             // guarded by State::mu
    CommandOutput out;             // guarded by State::mu; final once done
  };
  struct State {
    std::string name;
    std::vector<std::string> args;
    Duration spacing{};
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Flight> running;                          // guarded by mu
    std::shared_ptr<Flight> next;                             // guarded by mu
    Clock::time_point last_start = Clock::time_point::min();  // guarded by mu
  };

  // Schedules `f` on a thread of its own; the thread keeps `state` alive.
  static void StartLocked(const std::shared_ptr<State>& state, const std::shared_ptr<Flight>& f);
  static void Finish(const std::shared_ptr<State>& state, const std::shared_ptr<Flight>& f, CommandOutput out);

  std::shared_ptr<State> state_;
};

}  // namespace qv::cups
