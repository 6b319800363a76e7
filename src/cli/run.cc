#include "agent/agent.h"
#include "api/client.h"
#include "api/config.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cups/spooler.h"
#include "jobs/runner.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace qv::cli {

namespace {

// Where probed printer capabilities are kept across restarts; empty (kept in
// memory only) when the user has no cache folder.
std::string CapabilityCachePath() {
  auto dir = platform::UserCacheDir(platform::Current(), platform::ProcessEnv());
  if (!dir.ok()) return "";
  return platform::JoinPath({*dir, "quorvane", "printer-capabilities.json"});
}

}  // namespace

Error CmdRun(const std::vector<std::string>& args) {
  FlagSet flags("run");
  std::string* config_path = ConfigFlag(flags);
  RETURN_IF_ERROR(ParseFlags(flags, args));

  auto cfg = api::LoadConfig(*config_path);
  if (!cfg.ok()) return Error::Wrap("load config (run 'qvagent enroll' first)", cfg.error());

  Logger logger;
  ASSIGN_OR_RETURN(
      std::shared_ptr<cups::Spooler> spooler,
      cups::Spooler::Create(cups::SpoolerSettings{.capability_cache = CapabilityCachePath(), .logger = logger}));
  platform::StopSignals stop(Context::Background());
  logger.Info("starting",
              {{"version", kVersion}, {"server", cfg.value().server_url}, {"device_id", cfg.value().device_id}});
  auto client = std::make_shared<api::Client>(std::string(TrimTrailingSlashes(cfg.value().server_url)),
                                              cfg.value().device_token, std::string(kVersion));
  auto agent = agent::Agent::Create(client, spooler, logger);
  auto runner = std::make_shared<jobs::Runner>(client, spooler, agent);
  agent->SetJobRunner(runner->AsJobRunner());
  return agent->Run(stop.context());
}

}  // namespace qv::cli
