// Capabilities read earlier, each kept with the stamp of the driver
// description it was read from, and the file that keeps them across restarts.
// A plain value; its owner guards it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cups/driver_identity.h"

namespace qv::cups {

// What every queue's capabilities depend on besides its own driver
// description. Entries kept under another scope do not count.
struct ProbeScope {
  std::string agent_version;  // the reading of the tools' output may change between versions
  std::string server;         // CupsServer
  std::vector<FileStamp> option_files;

  bool operator==(const ProbeScope&) const = default;
};

struct CachedQueue {
  // The queue's driver description when it was probed; the empty stamp for a
  // queue without one (a raw queue).
  FileStamp driver;
  json::Object capabilities;
};

struct CapabilityCache {
  ProbeScope scope;
  std::map<std::string, CachedQueue> queues;  // by queue name

  // The capabilities kept for `queue` read from exactly `driver` under
  // `scope`, or null.
  const json::Object* Find(const ProbeScope& current, const std::string& queue, const FileStamp& driver) const;
};

// The cache as the text of its file, and back. Any text that is not a whole
// cache of this format is an error.
std::string EncodeCache(const CapabilityCache& cache);
Result<CapabilityCache> DecodeCache(std::string_view text);

// The cache in `path`: empty when there is no such file, an error when the
// file cannot be read or is not a cache.
Result<CapabilityCache> LoadCache(const std::string& path);
// Replaces the file at `path` with `text` (mode 0600) in one step, making its
// folder (mode 0700) when missing.
Error SaveCache(const std::string& path, std::string_view text);
// Removes the file at `path`, if there is one.
Error RemoveCache(const std::string& path);

}  // namespace qv::cups
