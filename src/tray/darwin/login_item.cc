// Start at login through a per-user launchd job. Plain POSIX: the texts and
// rules are the shared functions of launch_agent.h.
#include "tray/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "tray/launch_agent.h"
#include "tray/spawn_detached.h"

namespace qv::tray {

// Uses the macOS rules for the user's configuration directory, whatever the host, with the
// environment the options carry.
Result<std::string> LoginItem::ConfigDir() const {
  return platform::UserConfigDir(platform::OS::kDarwin, options_.env);
}

Result<std::string> LoginItem::ItemPath() const { return LaunchAgentPath(options_.env); }

// Any file at the job path counts as on, since only stat is checked; a path that cannot be
// resolved, such as with no HOME, reads as off.
bool LoginItem::StartAtLogin() const {
  Result<std::string> path = ItemPath();
  if (!path.ok()) return false;
  struct stat st {};
  return stat(path->c_str(), &st) == 0;
}

// Turning off treats an already missing file (ENOENT) as success, so repeating it is harmless.
// Turning on refuses a translocated executable before it creates any directory, then makes the
// parents 0755 and writes the plist atomically with mode 0644.
Error LoginItem::SetStartAtLogin(bool on) const {
  ASSIGN_OR_RETURN(std::string path, ItemPath());
  if (!on) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    return {};
  }
  ASSIGN_OR_RETURN(std::string executable, Executable());
  if (IsTranslocated(executable)) return TranslocatedError();
  RETURN_IF_ERROR(MkdirAll(platform::DirName(path), 0755));
  return WriteFileAtomic(path, LaunchAgentPlist(executable), 0644);
}

std::string LoginItem::InstallHint() const { return MacInstallHint(options_.executable()); }

void OpenBrowser(const std::string& address) { SpawnDetached({"open", address}); }

}  // namespace qv::tray
