#include "agent/agent.h"
#include "api/client.h"
#include "api/config.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cups/spooler.h"
#include "jobs/runner.h"
#include "platform/signals.h"

namespace qv::cli {

Error CmdRun(const std::vector<std::string>& args) {
  FlagSet flags("run");
  std::string* config_path = ConfigFlag(flags);
  if (Error err = ParseFlags(flags, args); !err.ok()) return err;

  auto cfg = api::LoadConfig(*config_path);
  if (!cfg.ok()) return Error::Wrap("load config (run 'qvagent enroll' first)", cfg.error());

  Logger logger;
  auto spooler = cups::NewPlatformSpooler();
  if (!spooler.ok()) return spooler.error();
  platform::StopSignals stop(Context::Background());
  logger.Info("starting",
              {{"version", kVersion}, {"server", cfg.value().server_url}, {"device_id", cfg.value().device_id}});
  auto client = api::NewClient(std::string(TrimTrailingSlashes(cfg.value().server_url)), cfg.value().device_token,
                               std::string(kVersion));
  auto agent = agent::New(client, spooler.value(), logger);
  auto runner = std::make_shared<jobs::Runner>(client, spooler.value(), agent);
  agent->SetJobRunner(runner->AsJobRunner());
  return agent->Run(stop.context());
}

}  // namespace qv::cli
