// The agent as `run` and `tray` build it: the spooler with its capability
// cache, a client for the configuration, the job runner, and the job journal
// beside the configuration file.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "api/config.h"
#include "base/error.h"
#include "base/log.h"
#include "cups/spooler.h"
#include "jobs/runner.h"

namespace qv::cli {

// An agent and its job runner, which the agent reaches only weakly: whoever
// holds the agent holds the runner as long.
struct AgentAndRunner {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<jobs::Runner> runner;
};

// The spooler of this computer, keeping probed printer capabilities in the
// user's cache folder across restarts (in memory only without one).
Result<std::shared_ptr<cups::Spooler>> NewSpooler(const Logger& logger);

// A new, not yet running agent for `config`, loaded from `config_path`.
AgentAndRunner NewAgent(const api::Config& config, const std::string& config_path,
                        std::shared_ptr<cups::Spooler> spooler, const Logger& logger,
                        agent::AgentSettings settings = {});

}  // namespace qv::cli
