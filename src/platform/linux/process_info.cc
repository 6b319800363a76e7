/*
 * Reads the executable path from the /proc/self/exe link.
 */
#include "platform/process_info.h"

#include <limits.h>
#include <unistd.h>

namespace qv::platform {

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the length `n`.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qv::platform
