// The Spooler over the CUPS command-line tools (lp, lpstat, lpoptions, cancel).
//
// Shared by every task of the agent and called from many threads at once: it
// holds nothing but its runner, which is set before the spooler is shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cups/command.h"
#include "cups/spooler.h"

namespace qv::cups {

class CUPSSpooler : public Spooler {
 public:
  CUPSSpooler() : run(runCommand) {}

  Error Cancel(const Context& ctx, const std::string& handle) override;
  Result<std::vector<DiscoveredPrinter>> ListPrinters(const Context& ctx) override;
  Result<SpoolStatus> Status(const Context& ctx, const std::string& handle) override;
  Result<std::string> Submit(const Context& ctx, const SubmitRequest& req) override;

  // What one printer's driver offers, read from `lpoptions -p NAME -l`.
  Result<json::Object> capabilities(const Context& ctx, const std::string& printer);

  // Every tool starts through this; tests put their own in its place.
  Runner run;
};

// Fails with "lpstat not found; the agent needs CUPS installed" (or "lp ...")
// when a tool the agent cannot work without is not on the search path.
Result<std::shared_ptr<CUPSSpooler>> NewCUPSSpooler();

// The "-o" argument pairs for a job's print options, flattened; options with
// an unusable value are left out.
std::vector<std::string> cupsOptions(const json::Object& options);

// `value` as one CUPS option value: unchanged when it holds nothing the
// option parser of the tools treats specially, otherwise double-quoted with
// '"' and '\' escaped, which that parser reads back as exactly `value`.
std::string cupsOptionValue(std::string_view value);

// Where `name` is found on PATH, or empty.
std::string lookPath(const std::string& name);

}  // namespace qv::cups
