#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {

// No pipe2 here; the spawn flag below keeps both ends out of children anyway.
int CloseOnExecPipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

void CloseOtherDescriptors(short* flags, posix_spawn_file_actions_t*) { *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; }

}  // namespace qv::platform
