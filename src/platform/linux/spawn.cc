/*
 * The Linux forms of the spawn helpers, built on pipe2 and closefrom.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {

int CloseOnExecPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

void CloseOtherDescriptors(short*, posix_spawn_file_actions_t* actions) {
  // Closes descriptors 3 and up in the child and leaves `flags` unchanged.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace qv::platform
