// The job journal: what the job registry must still know after a restart,
// kept in one small file beside the configuration.
//
// For each job the agent reported on it holds the job id, the printer, the
// spooler's handle once the spooler accepted the job, the last report and
// whether that report, when final, was written to a session. It never holds
// a document address, a credential or a print option. Each write replaces
// the file whole (a temporary file renamed over it, mode 0600), so a crash
// leaves the old journal or the new one. It stays small (JournalLimits):
// finished jobs go after a week, a bounded number of jobs is kept (finished
// ones go first), and long failure messages are cut.
//
// Thread safety: every member may be called from any thread. Record,
// MarkFlushed and Forget only change memory and may be called with the
// agent's lock held, so the journal sees changes in the registry's order;
// Write does the file I/O and is called with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "gateway/protocol.h"

namespace qv::agent {

struct JournalEntry {
  std::string job_id;
  std::string printer;
  std::optional<std::string> spool_handle;  // once the spooler accepted the job
  gateway::JobStatusData last_report;
  bool flushed = false;  // the final report was written to a session
  // Handed to the spooler, which may hold it, with no answer yet: a restart
  // must not run the job again.
  bool submitting = false;
  std::chrono::system_clock::time_point updated;

  bool Final() const;
};

struct JournalLimits {
  size_t max_entries = 512;
  // Finished jobs older than this are dropped; jobs the spooler still holds
  // stay until they are followed to their end.
  std::chrono::system_clock::duration max_age = std::chrono::hours(24 * 7);
  // Longer failure messages are cut to this many bytes (whole characters).
  size_t max_message = 2048;
};

class Journal {
 public:
  // Reads the journal at `path`. A missing file is an empty journal; one that
  // cannot be read or understood is renamed to PATH.bad with a warning, and
  // the journal starts empty.
  static std::unique_ptr<Journal> Open(std::string path, Logger logger, JournalLimits limits = {});

  // The journal's entries, the least recently changed first.
  std::vector<JournalEntry> Entries() const LOCKS_EXCLUDED(mu_);

  // Sets the entry of `e.job_id`, which becomes the most recently changed.
  void Record(JournalEntry e) LOCKS_EXCLUDED(mu_);
  // Notes that the job's final report was written; it keeps its place.
  void MarkFlushed(const std::string& job_id) LOCKS_EXCLUDED(mu_);
  void Forget(const std::string& job_id) LOCKS_EXCLUDED(mu_);

  // Writes the file if anything changed since the last write. A failure is
  // logged once, when writes start failing.
  void Write() LOCKS_EXCLUDED(write_mu_, mu_);

 private:
  struct Slot {
    JournalEntry entry;
    uint64_t order = 0;  // when it was last recorded
  };

  Journal(std::string path, Logger logger, JournalLimits limits)
      : path_(std::move(path)), logger_(std::move(logger)), limits_(limits) {}

  void Load() LOCKS_EXCLUDED(mu_);
  void PruneLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<const Slot*> InOrderLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string EncodeLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  const Logger logger_;
  const JournalLimits limits_;

  // Serialises writers, so the file always ends up with the latest state.
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  bool failing_ GUARDED_BY(write_mu_) = false;

  mutable Mutex mu_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
  uint64_t next_order_ GUARDED_BY(mu_) = 1;
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::agent
