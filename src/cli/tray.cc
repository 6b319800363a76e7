/*
 * Desktop mode: one tray per user shows the agent's state in the system menu bar and can enroll
 * the machine when no configuration loads. A login-time start with Start at login off, or a second
 * instance, returns success before any log is opened. Logs then go to standard error and the
 * per-user log file, the spooler is checked, and either an enroller or a built agent goes into the
 * tray Ui, whose Run lasts until a stop signal or Quit.
 */
#include <unistd.h>

#include "agent/agent.h"
#include "api/config.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/agent_factory.h"
#include "cli/cli.h"
#include "cli/tray_files.h"
#include "cups/spooler.h"
#include "platform/heap.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "tray/enroller.h"
#include "tray/login_item.h"
#include "tray/menu_bar.h"
#include "tray/ui.h"
#include "update/checker.h"

namespace qv::cli {

Error CmdTray(const std::vector<std::string>& args) {
  FlagSet flags("tray");
  std::string* config_path = ConfigFlag(flags);
  std::string* server =
      flags.String("server", std::string(kDefaultServerURL), "Quorvane API base URL (used for enrollment)");
  bool* autostart = flags.Bool("autostart", false, "launched at login; exit quietly if Start at login is off");
  std::string* update_url = flags.String("update-url", std::string(update::kDefaultURL),
                                         "version sidecar for the update check; empty hides the menu item");
  RETURN_IF_ERROR(ParseFlags(flags, args));
  platform::LimitHeapArenas();

  tray::LoginItem login;
  // A login launch the user has switched off returns success with no output and no log file.
  if (*autostart && !login.StartAtLogin()) return {};
  const platform::OS os = platform::Current();
  const platform::EnvLookup env = platform::ProcessEnv();
  // Another tray holding the lock also means a silent success; a lock that cannot be set up lets
  // this one run.
  if (!AcquireTraySingleton(TrayLockPath(os, env))) return {};

  platform::StopSignals stop(Context::Background());
  std::vector<std::shared_ptr<LogWriter>> writers = {std::make_shared<FdLogWriter>(STDERR_FILENO)};
  LogFile log_file = OpenLogFile(platform::LogDir(os, env));
  // Without a usable log folder, logs go to standard error only.
  if (log_file.fd >= 0) writers.push_back(std::make_shared<FdLogWriter>(log_file.fd));
  // Closes the log when the command returns; an orderly end first leaves an
  // empty line, so that runs stand apart in the file.
  bool orderly = false;
  Defer close_log([&] {
    if (log_file.fd < 0) return;
    if (orderly) (void)!write(log_file.fd, "\n", 1);
    close(log_file.fd);
  });
  Logger logger(std::make_shared<BestEffortWriter>(std::move(writers)));

  login.SyncLoginItem(logger);
  ASSIGN_OR_RETURN(std::shared_ptr<cups::Spooler> spooler, NewSpooler(logger));
  std::string hostname = platform::HostName().value_or("");

  tray::UiOptions options{
      .version = std::string(kVersion),
      .device_name = hostname,
      .dashboard_url = QV_DASHBOARD_URL,
      .new_agent =
          [spooler, logger, path = *config_path](const api::Config& config) {
            AgentAndRunner built = NewAgent(config, path, spooler, logger);
            return tray::TrayAgent{built.agent, built.runner};
          },
      .login = login,
  };
  // Left unset for an empty URL, which hides the update menu item.
  if (!update_url->empty()) options.updates = std::make_shared<update::Checker>(*update_url, std::string(kVersion));

  Result<api::Config> config = api::LoadConfig(*config_path);
  // Any load failure, a missing or a damaged file, starts in the not-enrolled state with an
  // enroller bound to this config path.
  if (!config.ok()) {
    options.enroller = std::make_shared<tray::Enroller>(
        tray::EnrollerSettings{*server, *config_path, std::string(kVersion), hostname});
  } else {
    logger.Info("starting tray",
                {{"version", kVersion}, {"server", config->server_url}, {"device_id", config->device_id}});
    AgentAndRunner built = NewAgent(*config, *config_path, spooler, logger);
    options.agent = tray::TrayAgent{built.agent, built.runner};
  }

  // Set only after the silent exits and the spooler check, so those failures leave no empty line
  // in the log; a menu bar failure below still counts as orderly.
  orderly = true;
  ASSIGN_OR_RETURN(std::unique_ptr<tray::MenuBar> menu_bar, tray::NewSystemMenuBar(logger));
  tray::Ui ui(std::move(options), *menu_bar);
  // Blocks until the Ui returns; the deferred close then writes the separator line and closes the
  // log.
  return ui.Run(stop.context());
}

}  // namespace qv::cli
