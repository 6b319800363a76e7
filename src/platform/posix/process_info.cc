/*
 * POSIX lookups of the working folder and the host name into fixed buffers; each gives nullopt on
 * failure.
 */
#include "platform/process_info.h"

#include <limits.h>
#include <unistd.h>

namespace qv::platform {

std::optional<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> HostName() {
  char buf[256] = {};
  // Holding back one byte of the zeroed buffer keeps the name terminated if it is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace qv::platform
