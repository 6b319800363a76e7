#include "api/config.h"
#include "base/build_info.h"
#include "base/log.h"
#include "cli/cli.h"
#include "cups/spooler.h"
#include "platform/signals.h"

namespace qv::cli {

Error cmdRun(const std::vector<std::string>& args) {
  FlagSet flags("run");
  std::string* config_path = configFlag(flags);
  if (Error err = ParseFlags(flags, args)) return err;

  auto cfg = api::LoadConfig(*config_path);
  if (!cfg.ok()) return Error::Wrap("load config (run 'qvagent enroll' first)", cfg.err);

  Logger logger;
  auto spooler = cups::NewPlatformSpooler();
  if (!spooler.ok()) return spooler.err;
  platform::StopSignals stop(Context::Background());
  logger.Info("starting", {{"version", kVersion}, {"server", cfg.value.ServerURL}, {"device_id", cfg.value.DeviceID}});
  return Error::New("serving print jobs is not available in this build yet");
}

}  // namespace qv::cli
