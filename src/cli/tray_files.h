// The tray's per-user files: the single-instance lock and the log file.
#pragma once

#include <optional>
#include <string>

#include "platform/paths.h"

namespace qv::cli {

// CACHE/Quorvane/tray.lock on macOS, CACHE/quorvane/tray.lock on Linux.
Result<std::string> TrayLockPath(platform::OS os, const platform::EnvLookup& env);

// Whether this process may go on as the user's one tray: it now holds an
// exclusive advisory lock on `lock_path` for the rest of its life, or the
// lock could not be set up at all (then two trays may run). False only when
// another process holds the lock.
bool AcquireTraySingleton(const Result<std::string>& lock_path);

// Logs are appended to one file per user; a file grown beyond this many bytes
// is dropped at the next start, so that a new one begins.
inline constexpr long long kMaxLogBytes = 10 * 1024 * 1024;

struct LogFile {
  int fd = -1;
  std::string path;
};

// Opens LOG_DIR/agent.log for appending (0644), creating its folder (0755)
// and first deleting a file larger than kMaxLogBytes. Never fails: without a
// folder or file the result holds no descriptor.
LogFile OpenLogFile(const Result<std::string>& log_dir);

}  // namespace qv::cli
