// What a queue's capabilities are read from, besides the tools themselves:
// its driver description file, the scheduler that answers and the lpoptions
// files. Capabilities read once stay true until one of these changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/paths.h"

namespace qv::cups {

// A file as the file system describes it. Two equal stamps of one path mean
// that the file was neither replaced nor written in between.
struct FileStamp {
  std::string path;
  bool exists = false;  // the other fields are zero for a missing file
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`; a file that is not there is a stamp too. Anything else
// that keeps the file from being described (no permission) is an error.
Result<FileStamp> StampFile(const std::string& path);

// The folder the tools read client.conf and the system's lpoptions from:
// CUPS_SERVERROOT, else /etc/cups.
std::string CupsServerRoot(const platform::EnvLookup& env);

// The scheduler the tools talk to, as they pick it: CUPS_SERVER, else the
// ServerName of the user's client.conf, else of the system's; empty for the
// built-in default, the scheduler of this computer.
std::string CupsServer(const platform::EnvLookup& env);

// Whether `server` (as CupsServer names it) is this computer's scheduler: the
// default, a local socket path or a loopback address, with any port.
bool IsLocalServer(std::string_view server);

// The lpoptions files whose settings the tools apply: the system's and the
// user's.
std::vector<std::string> OptionFiles(const platform::EnvLookup& env);

}  // namespace qv::cups
