/*
 * Reads the executable path through dyld, asking first for the size it needs.
 */
#include "platform/process_info.h"

#include <mach-o/dyld.h>

#include <vector>

namespace qv::platform {

std::optional<std::string> ExecutablePath() {
  uint32_t size = 0;
  // With a null buffer, this call only stores the size needed in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace qv::platform
