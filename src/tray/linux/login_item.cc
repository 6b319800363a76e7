// Start at login through a freedesktop autostart entry.
#include "tray/login_item.h"

#include <sys/stat.h>

#include "base/file.h"
#include "tray/autostart.h"
#include "tray/spawn_detached.h"

namespace qv::tray {

Result<std::string> LoginItem::ConfigDir() const { return platform::UserConfigDir(platform::OS::kLinux, options_.env); }

Result<std::string> LoginItem::ItemPath() const { return AutostartPath(options_.env); }

bool LoginItem::StartAtLogin() const {
  Result<std::string> path = ItemPath();
  if (!path.ok()) return false;
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) return false;
  Result<std::string> entry = ReadFile(*path);
  // An entry that cannot be read is still there for the session to run.
  return !entry.ok() || AutostartEnabled(*entry);
}

Error LoginItem::SetStartAtLogin(bool on) const {
  ASSIGN_OR_RETURN(std::string path, ItemPath());
  // Off is an entry of its own rather than no entry: Hidden=true also masks
  // an entry of the same name that an administrator installed system-wide.
  ASSIGN_OR_RETURN(std::string executable, Executable());
  RETURN_IF_ERROR(MkdirAll(platform::DirName(path), 0755));
  return WriteFileAtomic(path, AutostartEntry(executable, on), 0644);
}

std::string LoginItem::InstallHint() const { return ""; }

void OpenBrowser(const std::string& address) { SpawnDetached({"xdg-open", address}); }

}  // namespace qv::tray
