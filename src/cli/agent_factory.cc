#include "cli/agent_factory.h"

#include <utility>

#include "api/client.h"
#include "base/build_info.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace qv::cli {

namespace {

// Beside the configuration file, in its private folder.
constexpr char kJournalName[] = "jobs.json";

// Where probed printer capabilities are kept across restarts; empty (kept in
// memory only) when the user has no cache folder.
std::string CapabilityCachePath() {
  auto dir = platform::UserCacheDir(platform::Current(), platform::ProcessEnv());
  if (!dir.ok()) return "";
  return platform::JoinPath({*dir, "quorvane", "printer-capabilities.json"});
}

}  // namespace

Result<std::shared_ptr<cups::Spooler>> NewSpooler(const Logger& logger) {
  return cups::Spooler::Create(cups::SpoolerSettings{.capability_cache = CapabilityCachePath(), .logger = logger});
}

AgentAndRunner NewAgent(const api::Config& config, const std::string& config_path,
                        std::shared_ptr<cups::Spooler> spooler, const Logger& logger, agent::AgentSettings settings) {
  auto client = std::make_shared<api::Client>(std::string(TrimTrailingSlashes(config.server_url)), config.device_token,
                                              std::string(kVersion));
  settings.journal_path = platform::JoinPath({platform::DirName(config_path), kJournalName});
  std::shared_ptr<agent::Agent> agent = agent::Agent::Create(client, spooler, logger, std::move(settings));
  auto runner = std::make_shared<jobs::Runner>(client, std::move(spooler), agent);
  agent->SetJobRunner(runner->AsJobRunner());
  return {std::move(agent), std::move(runner)};
}

}  // namespace qv::cli
