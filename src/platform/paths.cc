/*
 * Works out per-user folders from an environment lookup that is passed in, and cleans
 * slash-separated paths as text, without touching the filesystem. The folder functions choose
 * macOS or Linux rules from `os`. On Linux a set XDG variable wins; otherwise HOME plus a fallback
 * is used. Results go through JoinPath or CleanPath, so they come out cleaned. An unset variable
 * and an empty one are treated alike.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <vector>

namespace qv::platform {

OS Current() {
#ifdef __APPLE__
  return OS::kDarwin;
#else
  return OS::kLinux;
#endif
}

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string_view Family(OS os) { return os == OS::kDarwin ? "darwin" : "linux"; }

namespace {

std::string Get(const EnvLookup& env, const char* name) { return env(name).value_or(""); }

// A base folder from an XDG variable, or HOME joined with `fallback`.
Result<std::string> XdgDir(const EnvLookup& env, const char* var, std::string_view fallback) {
  std::string dir = Get(env, var);
  if (!dir.empty()) {
    if (dir[0] != '/') return Error::New(std::string("path in $") + var + " is relative");
    // A set value is only cleaned, never joined to HOME: "/cfg/" gives "/cfg".
    return CleanPath(dir);
  }
  std::string home = Get(env, "HOME");
  if (home.empty()) return Error::New(std::string("neither $") + var + " nor $HOME are defined");
  return JoinPath({home, fallback});
}

Result<std::string> Home(const EnvLookup& env) {
  std::string home = Get(env, "HOME");
  if (home.empty()) return Error::New("$HOME is not defined");
  // HOME is returned uncleaned here; callers clean it by passing it through JoinPath.
  return home;
}

}  // namespace

Result<std::string> UserConfigDir(OS os, const EnvLookup& env) {
  if (os == OS::kLinux) return XdgDir(env, "XDG_CONFIG_HOME", ".config");
  ASSIGN_OR_RETURN(std::string home, Home(env));
  return JoinPath({home, "Library/Application Support"});
}

Result<std::string> UserCacheDir(OS os, const EnvLookup& env) {
  if (os == OS::kLinux) return XdgDir(env, "XDG_CACHE_HOME", ".cache");
  ASSIGN_OR_RETURN(std::string home, Home(env));
  return JoinPath({home, "Library/Caches"});
}

Result<std::string> LogDir(OS os, const EnvLookup& env) {
  if (os == OS::kLinux) {
    ASSIGN_OR_RETURN(std::string state, XdgDir(env, "XDG_STATE_HOME", ".local/state"));
    return JoinPath({state, "quorvane"});
  }
  ASSIGN_OR_RETURN(std::string home, Home(env));
  return JoinPath({home, "Library/Logs/Quorvane"});
}

// Splits on '/', drops empty and "." parts, and lets ".." remove the name before it. At the root a
// ".." is dropped; in a relative path it is kept, so "../x/.." gives "..". An empty result becomes
// ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." left in front can't cancel a later one, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Empty parts are skipped, so no stray slash appears. With all parts empty the result is "", not
// ".".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/agent.json" give "/" rather than an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

// A relative path is joined to `start_dir` after one leading "./" is stripped. The path is then
// matched by substring, so "./Contents/MacOS/qvagent" under "/Applications/Quorvane.app" counts.
bool IsBundleLaunch(const std::optional<std::string>& exe_path, const std::optional<std::string>& start_dir) {
  if (!exe_path || exe_path->empty()) return false;
  std::string path = *exe_path;
  if (path[0] != '/') {
    if (!start_dir) return false;
    std::string_view rel = path;
    if (rel.substr(0, 2) == "./") rel.remove_prefix(2);
    path = *start_dir + "/" + std::string(rel);
  }
  return path.find(".app/Contents/MacOS/") != std::string::npos;
}

}  // namespace qv::platform
