/*
 * Starts a program without waiting on it. It runs /bin/sh -c with a script that backgrounds the
 * program with its standard streams on /dev/null, then waits only for that shell.
 */
#include "tray/spawn_detached.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/spawn.h"

extern char** environ;

namespace qv::tray {

bool SpawnDetached(const std::vector<std::string>& argv) {
  // The fourth word fills $0, so "$@" expands to exactly the words of argv.
  std::vector<std::string> words = {"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh"};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  platform::SetChildDefaults(&attr, &actions);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  int status = 0;
  // Retrying on EINTR makes sure the shell is reaped. Its exit status is not looked at.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace qv::tray
