/*
 * Holds the part of the login item shared by both platforms: the default constructor wires in the
 * process environment and executable lookup, and SyncLoginItem uses the marker file to turn start
 * at login on just once, afterwards refreshing only an item that is still on.
 */
#include "tray/login_item.h"

#include <sys/stat.h>

#include "base/file.h"
#include "platform/process_info.h"

namespace qv::tray {

namespace {

constexpr std::string_view kMarkerText = "start-at-login defaulted on\n";

}  // namespace

LoginItem::LoginItem() : LoginItem(Options{platform::ProcessEnv(), [] { return platform::ExecutablePath(); }}) {}

LoginItem::LoginItem(Options options) : options_(std::move(options)) {}

Result<std::string> LoginItem::MarkerPath() const {
  ASSIGN_OR_RETURN(std::string config, ConfigDir());
  return platform::JoinPath({config, "quorvane", "login-item-default"});
}

Result<std::string> LoginItem::Executable() const {
  std::optional<std::string> path = options_.executable();
  if (!path || path->empty()) return Error::New("cannot determine the path of the running executable");
  return *path;
}

void LoginItem::SyncLoginItem(const Logger& logger) const {
  Result<std::string> marker = MarkerPath();
  // No configuration folder means nothing to sync, and nothing is logged.
  if (!marker.ok()) return;
  struct stat st {};
  // Any stat failure counts as no marker and takes the first-start path.
  if (stat(marker->c_str(), &st) != 0) {
    if (Error err = SetStartAtLogin(true); !err.ok()) {
      // No marker: the default is tried again at the next start.
      logger.Warn("could not install the login item", {{"error", err}});
      return;
    }
    // Marker failures are silent; without a marker the next start repeats this path.
    if (!MkdirAll(platform::DirName(*marker), 0700).ok()) return;
    (void)WriteFileAtomic(*marker, kMarkerText, 0644);
    return;
  }
  if (!StartAtLogin()) return;  // the user turned it off
  if (Error err = SetStartAtLogin(true); !err.ok()) {
    logger.Warn("could not refresh the login item", {{"error", err}});
  }
}

}  // namespace qv::tray
