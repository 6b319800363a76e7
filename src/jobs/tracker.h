// Follows spooled jobs until they leave the spooler, all of them together:
// one round of status queries per poll period, whatever the number of jobs.
//
// Threads: Track is called from the jobs' own threads; a job's context ends
// on the session's reader or the stopping thread, whose OnCancel callback
// only takes the job out; rounds run on the tracker's poller thread, and the
// cancels of withdrawn jobs on a few helper threads. The tracker owns these
// threads and its destructor joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "cups/spooler.h"
#include "jobseam/job_seam.h"

namespace qv::jobs {

struct TrackerSettings {
  // Time between two status queries of a job, and between two rounds.
  Duration poll_period = std::chrono::seconds(2);
  // Consecutive failed queries after which a job is given up.
  int failure_limit = 10;
  // Longest time the spooler's cancel may take when the service withdraws a job.
  Duration cancel_limit = std::chrono::seconds(10);
  ThreadStarter start_thread = StartThread;
};

class Tracker {
 public:
  // Reports a failed job unless its context ended.
  using FailFunc = std::function<void(const Context& job_ctx, JobHandle& job, const std::string& job_id,
                                      const std::string& code, const std::string& message)>;

  Tracker(std::shared_ptr<cups::Spooler> spooler, std::shared_ptr<JobHost> host, FailFunc fail,
          TrackerSettings settings);
  // Drops the jobs still followed, as a stopping host does, once the cancels
  // of withdrawn jobs have run; joins every thread.
  ~Tracker() LOCKS_EXCLUDED(mu_);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Follows the job the spooler knows as `spool_handle`, sent to `printer`,
  // and returns at once. Each answer comes from a round that started after
  // the job joined or after its previous answer's round; the first round
  // comes within one poll period. Reports kPrinting once (unless
  // `printing_reported`) and kSucceeded when the job is done; fails it after
  // failure_limit failed rounds in a row. When `job_ctx` ends the job leaves
  // at once, and a withdrawn one is cancelled in the spooler. Holds `job`
  // until the job's end.
  void Track(const Context& job_ctx, std::shared_ptr<JobHandle> job, const std::string& job_id,
             const std::string& printer, const std::string& spool_handle, bool printing_reported) LOCKS_EXCLUDED(mu_);

 private:
  struct Entry;
  struct Round;
  // A report (or failure) the poller makes once mu_ is released.
  struct Outcome {
    std::shared_ptr<Entry> entry;
    std::optional<JobReport> report;
    std::string failure;  // the "Lost track..." message when the job is given up
  };

  void Poll() LOCKS_EXCLUDED(mu_);
  // Asks the spooler for the round's jobs and reports what changed.
  void RunRound(const std::shared_ptr<Round>& round) LOCKS_EXCLUDED(mu_);
  // The OnCancel callback: takes the job out and hands it to the enders.
  void End(uint64_t id) LOCKS_EXCLUDED(mu_);
  void EndWork() LOCKS_EXCLUDED(mu_);
  // Cancels a withdrawn job in the spooler.
  void Finish(const Entry& entry);
  // Starts one more ender when every one is busy; false when none could start.
  bool AddEnderLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<cups::Spooler> spooler_;
  const std::shared_ptr<JobHost> host_;
  const FailFunc fail_;
  const TrackerSettings settings_;
  static constexpr size_t kMaxEnders = 4;

  Mutex mu_;
  CondVar cv_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Entry>> ended_ GUARDED_BY(mu_);  // waiting for an ender
  std::shared_ptr<Round> round_ GUARDED_BY(mu_);              // the round under way
  Clock::time_point last_round_ GUARDED_BY(mu_) = Clock::time_point::min();
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread poller_ GUARDED_BY(mu_);
  std::vector<std::thread> enders_ GUARDED_BY(mu_);
  size_t idle_enders_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::jobs
