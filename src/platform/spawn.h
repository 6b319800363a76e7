// The platform's part of starting a child process: keeping the parent's
// descriptors out of the child.
#pragma once

#include <spawn.h>

namespace qv::platform {

// A pipe whose two ends are closed in every child; 0 or an errno value.
int CloseOnExecPipe(int fds[2]);

// Makes a spawn close every descriptor above 2 in the child, also ones opened
// without close-on-exec. Call after the file actions that set up 0 to 2; it
// may add to `flags`, which the caller then sets on the spawn attributes.
void CloseOtherDescriptors(short* flags, posix_spawn_file_actions_t* actions);

// What every child starts with, whatever the agent set up for itself: a
// process group of its own (so a kill reaches its children too), default
// signal handling, an empty signal mask and none of the parent's descriptors
// above 2. Call after the file actions that set up 0 to 2.
void SetChildDefaults(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions);

}  // namespace qv::platform
