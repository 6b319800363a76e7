/*
 * Keeps the registry's job entries across restarts in a JSON file holding a version number and the
 * entries, in the order they were last recorded. Open builds the journal and Load reads the file
 * once; an unreadable file is renamed aside with ".bad" and the journal starts empty. Record,
 * MarkFlushed and Forget change only the in-memory slots under mu_ and count each change. Write
 * compares that count with the one last written, prunes and encodes under mu_, then writes the
 * file outside mu_, with write_mu_ serialising writers. Pruning drops finished entries by age and
 * then by count, and only after them the active ones (spooled, not yet final).
 */
#include "agent/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qv::agent {

namespace {

// Decode rejects any other version, so such a file is set aside as unreadable.
constexpr int64_t kVersion = 1;
// Far beyond what kMaxEntries entries take; anything bigger is not ours.
constexpr size_t kMaxFileBytes = 8 << 20;
constexpr std::string_view kEllipsis = "\u2026";
// The latest update time an entry may carry (in the year 2116): far beyond
// any the agent writes, and near enough that the clock's nanoseconds hold it
// and its distance to the present.
constexpr int64_t kMaxMillis =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count() / 2;

// Truncates toward zero, so for times after the epoch a reloaded time may be up to a millisecond
// earlier than the one recorded.
int64_t ToMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

// `s` cut to at most `max` bytes of whole characters, an ellipsis marking the cut.
std::string Cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // Example: s of 12 one-byte characters and max 10; the three-byte ellipsis leaves room for
  // seven, since an eighth would need 8 + 3 > 10 bytes, so the result is those seven plus the
  // ellipsis, 10 bytes.
  size_t keep = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t n = utf8::Decode(rest).size;
    if (keep + n + kEllipsis.size() > max) break;
    keep += n;
    rest.remove_prefix(n);
  }
  return s.substr(0, keep) + std::string(kEllipsis);
}

json::Value EntryToJSON(const JournalEntry& e) {
  json::Object o;
  o["job_id"] = e.job_id;
  o["printer"] = e.printer;
  if (e.spool_handle) {
    o["spool_handle"] = *e.spool_handle;
  } else {
    // An entry the spooler has not accepted yet stores null here rather than leaving the field
    // out.
    o["spool_handle"] = nullptr;
  }
  o["report"] = gateway::ToJSON(e.last_report);
  o["flushed"] = e.flushed;
  o["submitting"] = e.submitting;
  o["updated"] = ToMillis(e.updated);
  return o;
}

Result<JournalEntry> EntryFromJSON(const json::Value& v) {
  JournalEntry e;
  int64_t updated = 0;
  std::optional<json::Value> report;
  // Fields are registered before the type check; Decode fills them only when `v` is an object.
  json::ObjectDecoder d("journal entry");
  d.Field("job_id", &e.job_id);
  d.Field("printer", &e.printer);
  d.Field("spool_handle", &e.spool_handle);
  d.Field("report", &report);
  d.Field("flushed", &e.flushed);
  d.Field("submitting", &e.submitting);
  d.Field("updated", &updated);
  if (!v.is_object()) return Error::New("journal entry is a " + std::string(json::TypeName(v)));
  RETURN_IF_ERROR(d.Decode(v));
  if (e.job_id.empty()) return Error::New("journal entry without a job id");
  // The report is kept as a raw value so a missing or non-object report is caught here, before
  // DecodeJobStatus parses its re-encoded text.
  if (!report || !report->is_object()) return Error::New("journal entry " + e.job_id + " without a report");
  // The bounds keep FromMillis within the clock's duration, and half the maximum keeps `now -
  // updated` in PruneLocked representable.
  if (updated < 0 || updated > kMaxMillis) {
    return Error::New("journal entry " + e.job_id + " updated at " + std::to_string(updated) + " ms, out of range");
  }
  ASSIGN_OR_RETURN(e.last_report, gateway::DecodeJobStatus(json::Encode(*report)));
  // The entry's own id overrides whatever id the stored report carried.
  e.last_report.job_id = e.job_id;
  e.updated = FromMillis(updated);
  return e;
}

Result<std::vector<JournalEntry>> Decode(std::string_view text) {
  if (text.size() > kMaxFileBytes) return Error::New("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  int64_t version = 0;
  std::optional<json::Value> jobs;
  json::ObjectDecoder d("journal");
  d.Field("version", &version);
  d.Field("jobs", &jobs);
  if (!v.is_object()) return Error::New("journal is a " + std::string(json::TypeName(v)));
  RETURN_IF_ERROR(d.Decode(v));
  if (version != kVersion) return Error::New("unknown journal version " + std::to_string(version));
  std::vector<JournalEntry> out;
  // A missing or null list is an empty journal, not an error.
  if (!jobs || jobs->is_null()) return out;
  if (!jobs->is_array()) return Error::New("journal jobs is a " + std::string(json::TypeName(*jobs)));
  for (const auto& item : jobs->as_array()) {
    ASSIGN_OR_RETURN(JournalEntry e, EntryFromJSON(item));
    out.push_back(std::move(e));
  }
  return out;
}

// The spooler holds the job and no final report arrived yet; pruning drops these last.
bool Active(const JournalEntry& e) { return e.spool_handle.has_value() && !e.Final(); }

}  // namespace

bool JournalEntry::Final() const {
  return last_report.status == gateway::JobStatusText(gateway::JobStatus::kSucceeded) ||
         last_report.status == gateway::JobStatusText(gateway::JobStatus::kFailed);
}

std::unique_ptr<Journal> Journal::Open(std::string path, Logger logger, JournalLimits limits) {
  std::unique_ptr<Journal> j(new Journal(std::move(path), std::move(logger), limits));
  j->Load();
  return j;
}

void Journal::Load() {
  // Only a missing file counts as a first start; any other access failure falls through to
  // ReadFile, whose error sets the file aside like a decode failure.
  if (access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return;  // a first start
  auto text = ReadFile(path_);
  Result<std::vector<JournalEntry>> entries =
      text.ok() ? Decode(*text) : Result<std::vector<JournalEntry>>(text.error());
  if (!entries.ok()) {
    // Never a reason not to start: the journal only spares duplicates.
    std::string aside = path_ + ".bad";
    Error err = entries.error();
    // If the rename fails the file stays where it is; either way the journal starts empty.
    if (std::rename(path_.c_str(), aside.c_str()) != 0) {
      logger_.Warn("job journal unreadable; it is replaced at the next write",
                   {{"path", path_}, {"error", err}, {"rename_error", PathError("rename", path_, errno)}});
      return;
    }
    logger_.Warn("job journal unreadable; set aside", {{"path", aside}, {"error", err}});
    return;
  }
  MutexLock lock(mu_);
  for (auto& e : *entries) {
    std::string id = e.job_id;
    // next_order_ rises with each entry, so the file's order is kept; a repeated id keeps its last
    // entry.
    slots_[id] = Slot{std::move(e), next_order_++};
  }
  PruneLocked();
  // Loading counts as written, so pruning done here reaches the file only with the next change.
  written_ = changes_;
}

std::vector<JournalEntry> Journal::Entries() const {
  MutexLock lock(mu_);
  std::vector<JournalEntry> out;
  for (const Slot* s : InOrderLocked()) out.push_back(s->entry);
  return out;
}

void Journal::Record(JournalEntry e) {
  // Only the error message is bounded, and it is cut before mu_ is taken.
  if (e.last_report.error) e.last_report.error->message = Cut(e.last_report.error->message, limits_.max_message);
  MutexLock lock(mu_);
  std::string id = e.job_id;
  // Recording again moves the entry to the end of the order, so pruning treats it as the newest.
  slots_[id] = Slot{std::move(e), next_order_++};
  ++changes_;
}

void Journal::MarkFlushed(const std::string& job_id) {
  MutexLock lock(mu_);
  auto it = slots_.find(job_id);
  // Unknown or already flushed: no change is counted, so no write follows.
  if (it == slots_.end() || it->second.entry.flushed) return;
  it->second.entry.flushed = true;
  ++changes_;
}

void Journal::Forget(const std::string& job_id) {
  MutexLock lock(mu_);
  if (slots_.erase(job_id) > 0) ++changes_;
}

void Journal::Write() {
  // Writers run one at a time, so an older snapshot cannot land after a newer one; mu_ is released
  // during the file write so Record and the others never wait on the disk.
  MutexLock write_lock(write_mu_);
  std::string text;
  uint64_t version = 0;
  {
    MutexLock lock(mu_);
    if (changes_ == written_) return;  // an earlier writer wrote this state
    PruneLocked();
    text = EncodeLocked();
    // Changes made while the file is written leave changes_ above written_, so the next Write
    // picks them up.
    version = changes_;
  }
  if (Error err = WriteFileAtomic(path_, text, 0600); !err.ok()) {
    // Only the first failure in a row is logged; failing_ is touched only under write_mu_.
    if (!failing_) logger_.Warn("job journal not written", {{"path", path_}, {"error", err}});
    failing_ = true;
    return;
  }
  failing_ = false;
  MutexLock lock(mu_);
  written_ = version;
}

void Journal::PruneLocked() {
  auto now = std::chrono::system_clock::now();
  std::vector<const Slot*> order = InOrderLocked();
  size_t count = order.size();
  std::vector<std::string> drop;
  // Finished jobs first, oldest first: by age, then for room.
  for (const Slot* s : order) {
    if (Active(s->entry)) continue;
    // Example: max_entries 3, five entries, none too old; with two finished, both go and count
    // reaches 3; with only one finished, it goes and the second loop drops the oldest active one.
    if (now - s->entry.updated > limits_.max_age || count > limits_.max_entries) {
      drop.push_back(s->entry.job_id);
      --count;
    }
  }
  for (const Slot* s : order) {
    if (count <= limits_.max_entries) break;
    if (!Active(s->entry)) continue;
    drop.push_back(s->entry.job_id);
    --count;
  }
  for (const auto& id : drop) slots_.erase(id);
  // One change for the whole prune marks the new state unwritten.
  if (!drop.empty()) ++changes_;
}

std::vector<const Journal::Slot*> Journal::InOrderLocked() const {
  std::vector<const Slot*> out;
  out.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) out.push_back(&slot);
  // slots_ is keyed by job id, so the record order comes only from sorting by `order`.
  std::sort(out.begin(), out.end(), [](const Slot* a, const Slot* b) { return a->order < b->order; });
  return out;
}

std::string Journal::EncodeLocked() const {
  json::Array jobs;
  for (const Slot* s : InOrderLocked()) jobs.push_back(EntryToJSON(s->entry));
  json::Object o;
  o["version"] = kVersion;
  o["jobs"] = std::move(jobs);
  return json::Encode(o);
}

}  // namespace qv::agent
