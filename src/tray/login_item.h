// Start at login and the install location, the platform's way: a per-user
// launchd job file on macOS, a freedesktop autostart entry on Linux. Each
// platform's file in darwin/ or linux/ implements the methods marked as such.
//
// The tray calls SyncLoginItem once on its start-up path and the other
// methods from its event loop; a LoginItem keeps no state of its own, so it
// needs no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/paths.h"

namespace qv::tray {

class LoginItem {
 public:
  struct Options {
    // Where HOME and the XDG folders come from.
    platform::EnvLookup env;
    // The absolute path of the running executable; nullopt when unknown.
    std::function<std::optional<std::string>()> executable;
  };

  // The running process's environment and executable.
  LoginItem();
  explicit LoginItem(Options options);

  // Whether the tray starts at login: the job file or autostart entry is
  // there (and, on Linux, not hidden). False on every error. Per platform.
  bool StartAtLogin() const;

  // Writes the item for the running executable (on) or turns it off: on macOS
  // the file is removed, a missing one counting as success; on Linux the
  // entry is rewritten, for the running executable, with Hidden=true. On macOS
  // a translocated copy is refused. Per platform.
  Error SetStartAtLogin(bool on) const;

  // At each tray start: the first start turns start at login on and leaves a
  // marker so that it is done only once; later starts rewrite an existing
  // item with the current executable path, and leave a user's "off" alone.
  // Problems are logged as warnings.
  void SyncLoginItem(const Logger& logger) const;

  // A menu line suggesting a better install location, or empty. Per platform.
  std::string InstallHint() const;

  // The file that holds the item. Per platform.
  Result<std::string> ItemPath() const;
  // The marker that records that start at login was turned on once:
  // CONFIG/quorvane/login-item-default, in the platform's configuration folder.
  Result<std::string> MarkerPath() const;

 private:
  // The user's configuration folder. Per platform.
  Result<std::string> ConfigDir() const;
  Result<std::string> Executable() const;

  Options options_;
};

// Opens `address` in the user's browser (xdg-open on Linux, open on macOS)
// without waiting for it; a failure to start is ignored. Per platform.
void OpenBrowser(const std::string& address);

}  // namespace qv::tray
