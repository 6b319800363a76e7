/*
 * Runs the agent in the foreground until a stop signal: loads the config, sets up the spooler,
 * builds the agent through the factory and runs it on the signal handler's context. When Run
 * returns, signal handling is dropped first and then running jobs are stopped; jobs still running
 * after the stop limit only produce a warning. The command's result is Run's error.
 */
#include <optional>

#include "agent/agent.h"
#include "api/config.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/agent_factory.h"
#include "cli/cli.h"
#include "cups/spooler.h"
#include "platform/heap.h"
#include "platform/signals.h"

namespace qv::cli {

Error CmdRun(const std::vector<std::string>& args) { return CmdRunWith(args, {}); }

Error CmdRunWith(const std::vector<std::string>& args, agent::AgentSettings settings) {
  FlagSet flags("run");
  std::string* config_path = ConfigFlag(flags);
  RETURN_IF_ERROR(ParseFlags(flags, args));
  platform::LimitHeapArenas();

  auto cfg = api::LoadConfig(*config_path);
  if (!cfg.ok()) return Error::Wrap("load config (run 'qvagent enroll' first)", cfg.error());

  Logger logger;
  // The spooler comes first, so missing CUPS tools end the command before signal handling is
  // installed or "starting" is logged.
  ASSIGN_OR_RETURN(std::shared_ptr<cups::Spooler> spooler, NewSpooler(logger));
  // Held in an optional so it can be released before StopJobs while the agent is still alive.
  std::optional<platform::StopSignals> stop(std::in_place, Context::Background());
  logger.Info("starting",
              {{"version", kVersion}, {"server", cfg.value().server_url}, {"device_id", cfg.value().device_id}});
  AgentAndRunner built = NewAgent(cfg.value(), *config_path, spooler, logger, settings);
  const std::shared_ptr<agent::Agent>& agent = built.agent;
  Error err = agent->Run(stop->context());
  // A further signal now ends the process the usual way.
  stop.reset();
  if (!agent->StopJobs()) {
    logger.Warn("stopped with jobs still running", {{"limit", FormatDuration(settings.stop_limit)}});
  }
  return err;
}

}  // namespace qv::cli
