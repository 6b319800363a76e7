/*
 * Fills in spawn attributes so a child gets its own process group, default handling for the listed
 * signals and an empty mask.
 */
#include "platform/spawn.h"

#include <signal.h>

#include <initializer_list>

namespace qv::platform {

void SetChildDefaults(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Runs before setflags, so a platform that adds a spawn flag here has it applied.
  CloseOtherDescriptors(&flags, actions);
  posix_spawnattr_setflags(attr, flags);
  // Group 0 makes the child the leader of a new group named by its own pid.
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &defaults);
}

}  // namespace qv::platform
