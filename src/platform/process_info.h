// Facts about the running process and host, read from the operating system.
#pragma once

#include <optional>
#include <string>

namespace qv::platform {

// The running executable's path as the system gives it at start.
std::optional<std::string> ExecutablePath();
// The working folder at start, when readable.
std::optional<std::string> WorkingDir();
// The host name; nullopt when the system cannot tell.
std::optional<std::string> HostName();

}  // namespace qv::platform
