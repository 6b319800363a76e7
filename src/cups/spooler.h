// The agent's only way to the computer's print system.
//
// Implementations are shared by every task of the agent (the printer sync,
// each job's runner and tracking) and are called from many threads at once;
// any state they share between calls they guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace qv::cups {

// Where a spooled job stands.
enum class SpoolStatus {
  kQueued,     // still unfinished, no printer seen printing it
  kPrinting,   // a printer's status line says it is printing it
  kCompleted,  // no longer in the list of unfinished jobs
};

struct SubmitRequest {
  std::string printer_system_name;  // the CUPS destination
  std::string title;                // empty for none
  int64_t copies = 0;
  std::string format;    // "raw" sends the document unfiltered
  json::Object options;  // the job's print options as the service sent them
  std::string path;      // the staged document
};

// A spooled job, as its tracking knows it.
struct SpooledJobRef {
  std::string handle;   // what Submit returned
  std::string printer;  // the destination it was submitted to
};

struct DiscoveredPrinter {
  std::string system_name;
  std::string state;  // "online" or "offline"
  // What the driver offers, keys in sorted order; absent when probing failed.
  std::optional<json::Object> capabilities;
};

// How a spooler lists the printers.
struct SpoolerSettings {
  // The longest any one tool run of a printer listing may take: a tool still
  // running then is killed and counts as failed, with a warning. A job's
  // status query has as long, and counts as a failed query after it.
  Duration tool_timeout = std::chrono::seconds(30);
  // How many printers' drivers one listing may probe at once.
  int probe_parallelism = 4;
  // The file that keeps probed capabilities across restarts, a cache the
  // agent may lose without harm; empty: they are kept in memory only.
  std::string capability_cache;
  Logger logger;  // where warnings go
};

class Spooler {
 public:
  // The running platform's spooler, or why there is none.
  static Result<std::shared_ptr<Spooler>> Create(SpoolerSettings settings = {});

  virtual ~Spooler() = default;

  virtual Error Cancel(const Context& ctx, const std::string& handle) = 0;
  virtual Result<std::vector<DiscoveredPrinter>> ListPrinters(const Context& ctx) = 0;
  virtual Result<SpoolStatus> Status(const Context& ctx, const std::string& handle) = 0;
  // Where each of `jobs` stands, in the same order, from queries that all
  // start after this call began. This one asks Status for each job in turn;
  // a spooler that can answer for many jobs at once does so.
  virtual std::vector<Result<SpoolStatus>> Statuses(const Context& ctx, const std::vector<SpooledJobRef>& jobs);
  // Returns the job's handle (the CUPS request id).
  virtual Result<std::string> Submit(const Context& ctx, const SubmitRequest& req) = 0;
};

}  // namespace qv::cups
