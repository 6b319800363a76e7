// The Spooler over the CUPS command-line tools (lp, lpstat, lpoptions, cancel).
//
// Shared by every task of the agent and called from many threads at once: its
// runner is fixed at construction, the two status queries are shared between
// concurrent Status calls (see shared_query.h), and printer listings (the
// agent's sync thread) take turns over the capability cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "cups/capability_cache.h"
#include "cups/command.h"
#include "cups/shared_query.h"
#include "cups/spooler.h"

namespace qv::cups {

class CupsSpooler : public Spooler {
 public:
  // Every tool starts through `run`; tests pass their own.
  explicit CupsSpooler(Runner run = RunCommand, SpoolerSettings settings = {})
      : run_(std::move(run)), settings_(std::move(settings)) {}

  // Fails with "lpstat not found; the agent needs CUPS installed" (or "lp ...")
  // when a tool the agent cannot work without is not on the search path.
  static Result<std::shared_ptr<CupsSpooler>> Create(SpoolerSettings settings = {});

  Error Cancel(const Context& ctx, const std::string& handle) override;
  // Probes only the printers whose driver description changed, that are new,
  // whose last probe failed or whose description cannot be told apart (a
  // queue forwarded to another scheduler, another computer's scheduler, a
  // driver file that cannot be read); the others keep the capabilities
  // probed before, across restarts through the cache file.
  Result<std::vector<DiscoveredPrinter>> ListPrinters(const Context& ctx) LOCKS_EXCLUDED(listing_mu_) override;
  Result<SpoolStatus> Status(const Context& ctx, const std::string& handle) override;
  // One `lpstat -p` limited to the jobs' destinations (with the members of
  // those that are classes, which print their jobs) and one `lpstat -W
  // not-completed -o`, whatever the number of jobs.
  std::vector<Result<SpoolStatus>> Statuses(const Context& ctx, const std::vector<SpooledJobRef>& jobs) override
      LOCKS_EXCLUDED(classes_mu_);
  Result<std::string> Submit(const Context& ctx, const SubmitRequest& req) override;

  // What one printer's driver offers, read from `lpoptions -p NAME -l`;
  // colour and duplex are also reported when the queue's printer-type has
  // their bit. Fails only when the option listing fails. Each tool run is
  // limited to the settings' tool_timeout.
  Result<json::Object> Capabilities(const Context& ctx, const std::string& printer);

  // The queue's CUPS printer-type bits, read from `lpoptions -p NAME`. CUPS
  // derives the bits that matter here from the driver description, so they
  // can be kept with the capabilities for as long as the driver is unchanged.
  Result<uint32_t> PrinterType(const Context& ctx, const std::string& printer);

 private:
  // One driver probe: the capabilities, and whether both tool runs answered,
  // so that they may be kept until the driver changes.
  struct Probe {
    Result<json::Object> capabilities = Error::New("not probed");
    bool complete = false;
  };
  Probe ProbeDriver(const Context& ctx, const std::string& printer);
  // Probes each of `printers`, at most settings_.probe_parallelism at once.
  std::vector<Probe> ProbeDrivers(const Context& ctx, const std::vector<std::string>& printers);
  // Reads the cache file into cache_ on the first listing.
  void LoadCacheOnce() EXCLUSIVE_LOCKS_REQUIRED(listing_mu_);
  // Makes `next` the cache and writes it to the cache file when it changed.
  void StoreCache(CapabilityCache next) EXCLUSIVE_LOCKS_REQUIRED(listing_mu_);

  // Runs one tool of the printer listing within the tool time limit; a run
  // cut short by that limit is logged, naming the tool and `printer` (empty
  // for none), and fails with "NAME ARGS: no answer within LIMIT".
  CommandOutput RunLimited(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                           const std::string& printer);

  // The printers whose status lines may name a job sent to one of
  // `destinations`: those, and the members of the classes among them; none
  // when that cannot be told, and then every printer is asked.
  std::optional<std::vector<std::string>> PrintersToAsk(const Context& ctx,
                                                        const std::vector<std::string>& destinations)
      LOCKS_EXCLUDED(classes_mu_);

  const Runner run_;
  const SpoolerSettings settings_;

  // Which destinations are classes, and their members, by lower-case name
  // (CUPS names ignore letter case); asked again after a while.
  struct Members {
    std::vector<std::string> printers;  // empty for a printer
    Clock::time_point asked;
  };
  static constexpr Duration kMembersKept = std::chrono::minutes(10);
  Mutex classes_mu_;
  std::map<std::string, Members> members_ GUARDED_BY(classes_mu_);

  // Held for a whole listing, tool runs included: listings take turns.
  Mutex listing_mu_;
  bool cache_loaded_ GUARDED_BY(listing_mu_) = false;
  CapabilityCache cache_ GUARDED_BY(listing_mu_);
  std::string cache_text_ GUARDED_BY(listing_mu_);  // as the file holds it, or was last meant to

  // Jobs are polled every few seconds: a quarter of a second between runs
  // delays no answer that matters and spares a core when hundreds wait.
  static constexpr Duration kStatusSpacing = std::chrono::milliseconds(250);
  std::shared_ptr<SharedQuery> printers_ =
      std::make_shared<SharedQuery>("lpstat", std::vector<std::string>{"-p"}, kStatusSpacing);
  std::shared_ptr<SharedQuery> jobs_ =
      std::make_shared<SharedQuery>("lpstat", std::vector<std::string>{"-W", "not-completed", "-o"}, kStatusSpacing);
};

// The "-o" argument pairs for a job's print options, flattened; options with
// an unusable value are left out.
std::vector<std::string> CupsOptions(const json::Object& options);

// `value` as one CUPS option value: unchanged when it holds nothing the
// option parser of the tools treats specially, otherwise double-quoted with
// '"' and '\' escaped, which that parser reads back as exactly `value`.
std::string CupsOptionValue(std::string_view value);

// Where `name` is found on PATH, or empty.
std::string FindInPath(const std::string& name);

}  // namespace qv::cups
