// The user's folders and other per-platform rules, as plain functions of the
// platform and its environment so that every rule is testable on any host.
// Current() picks the running platform; callers pass it in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

enum class OS { kDarwin, kLinux };

// The platform this binary was built for.
OS Current();

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// The process's own environment.
EnvLookup ProcessEnv();

// Operating-system family as the service knows it: "darwin" or "linux".
std::string_view Family(OS os);

// Where per-user configuration lives: HOME/Library/Application Support on
// macOS; XDG_CONFIG_HOME (absolute) or HOME/.config on Linux.
Result<std::string> UserConfigDir(OS os, const EnvLookup& env);
// Per-user caches: HOME/Library/Caches; XDG_CACHE_HOME or HOME/.cache.
Result<std::string> UserCacheDir(OS os, const EnvLookup& env);
// The agent's log folder: HOME/Library/Logs/Quorvane; XDG_STATE_HOME or HOME/.local/state, then quorvane.
Result<std::string> LogDir(OS os, const EnvLookup& env);

// Joins with single slashes and cleans the result (no "//", ".", "..").
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);
// The folder part of a path: "/a/b" -> "/a", "b" -> ".".
std::string DirName(std::string_view path);

// Whether an executable started from `exe_path` lies inside a macOS
// application bundle. A relative path is taken from `start_dir`; without a
// path, or a relative one without a start folder, the answer is no.
bool IsBundleLaunch(const std::optional<std::string>& exe_path, const std::optional<std::string>& start_dir);

}  // namespace qv::platform
