// The Linux side of start at login as plain functions: a freedesktop autostart
// entry that runs `tray` at login, with its command line quoted by the
// Desktop Entry rules so that any executable path reaches the program intact.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/paths.h"

namespace qv::tray {

// $XDG_CONFIG_HOME/autostart/com.quorvane.agent.desktop, by default under
// HOME/.config; fails when neither is usable.
Result<std::string> AutostartPath(const platform::EnvLookup& env);

// The value of an Exec key that runs `argv` as given. Two layers: each
// argument with a reserved character is double-quoted with " ` $ \ escaped
// inside, every % becomes %%; then the string value escapes \ and control
// characters of the key file.
std::string DesktopExec(const std::vector<std::string>& argv);

// The autostart entry that starts `executable` with "tray". An entry with
// `enabled` false carries Hidden=true: the session skips it, also when a
// system-wide entry of the same name exists.
std::string AutostartEntry(std::string_view executable, bool enabled);

// False when the entry's [Desktop Entry] group sets Hidden to true.
bool AutostartEnabled(std::string_view entry);

}  // namespace qv::tray
