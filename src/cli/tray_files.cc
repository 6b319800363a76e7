/*
 * Handles the tray's per-user files: the lock path under the cache folder, an exclusive
 * non-blocking flock that keeps one tray per user, and an appending log file that is deleted at
 * start once it grows past kMaxLogBytes. Every failure to set these up is tolerated so the tray
 * can still run.
 */
#include "cli/tray_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

namespace qv::cli {

Result<std::string> TrayLockPath(platform::OS os, const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string cache, platform::UserCacheDir(os, env));
  return platform::JoinPath({cache, os == platform::OS::kDarwin ? "Quorvane" : "quorvane", "tray.lock"});
}

bool AcquireTraySingleton(const Result<std::string>& lock_path) {
  // Any setup failure returns true: without a lock place the tray still runs, at the risk of two
  // instances.
  if (!lock_path.ok()) return true;
  if (!MkdirAll(platform::DirName(*lock_path), 0755).ok()) return true;
  int fd = open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting for it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  // Kept open for the rest of the process: the system drops the lock at exit.
  return true;
}

LogFile OpenLogFile(const Result<std::string>& log_dir) {
  if (!log_dir.ok()) return {};
  if (!MkdirAll(*log_dir, 0755).ok()) return {};
  std::string path = platform::JoinPath({*log_dir, "agent.log"});
  struct stat st {};
  // Strictly greater: a file of exactly kMaxLogBytes is kept and appended to.
  if (stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogBytes) unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  return {fd, path};
}

}  // namespace qv::cli
