// The job journal as the agent reads it at start. Whatever it keeps from a
// file must be written back and read again unchanged.
#include "agent/journal.h"

#include <memory>

#include "check.h"
#include "scratch.h"

using qv::agent::Journal;
using qv::agent::JournalEntry;
using qv::agent::JournalLimits;

namespace {

// The warnings about a file set aside are expected here, not shown.
class Discard : public qv::LogWriter {
 public:
  void Write(std::string_view) override {}
};

bool Same(const JournalEntry& a, const JournalEntry& b) {
  const auto& ra = a.last_report;
  const auto& rb = b.last_report;
  bool same_error = ra.error.has_value() == rb.error.has_value() &&
                    (!ra.error || (ra.error->code == rb.error->code && ra.error->message == rb.error->message));
  return a.job_id == b.job_id && a.printer == b.printer && a.spool_handle == b.spool_handle && a.flushed == b.flushed &&
         a.updated == b.updated && ra.job_id == rb.job_id && ra.status == rb.status &&
         ra.completion_confidence == rb.completion_confidence && same_error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::Logger quiet(std::make_shared<Discard>());
  // Messages as long as they come, so that what is read is what is written.
  JournalLimits limits{.max_message = size_t{1} << 30};
  std::string path = qv::fuzz::ScratchFile("journal.json", qv::fuzz::AsText(data, size));
  std::vector<JournalEntry> read = Journal::Open(path, quiet, limits)->Entries();
  if (read.empty()) return 0;

  std::string copy_path = qv::fuzz::ScratchDir() + "/copy.json";
  std::remove(copy_path.c_str());
  {
    std::unique_ptr<Journal> copy = Journal::Open(copy_path, quiet, limits);
    for (const JournalEntry& e : read) copy->Record(e);
    copy->Write();
  }
  std::vector<JournalEntry> again = Journal::Open(copy_path, quiet, limits)->Entries();
  FUZZ_CHECK(again.size() == read.size());
  for (size_t i = 0; i < read.size(); ++i) FUZZ_CHECK(Same(read[i], again[i]));
  return 0;
}
