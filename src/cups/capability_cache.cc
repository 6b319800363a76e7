/*
 * Turns a capability cache into JSON text and back, and loads, saves and removes the file that
 * holds it. EncodeCache writes a format number, the probe scope and one entry per queue with its
 * driver stamp and capabilities. DecodeCache checks the format first and fails on any missing or
 * mistyped part, so a damaged file gives an error and never a partly filled cache. Find returns
 * stored capabilities only when both the whole scope and that queue's driver stamp compare equal.
 * LoadCache treats an absent file as an empty cache, and SaveCache writes through WriteFileAtomic.
 */
#include "cups/capability_cache.h"

#include <errno.h>
#include <unistd.h>

#include "base/file.h"
#include "platform/paths.h"

namespace qv::cups {

namespace {

// Changes whenever the file's layout does; a file of another format is ignored.
constexpr int64_t kFormat = 1;

// Writes all five FileStamp fields under their own keys. DecodeStamp reads the same keys back, so
// the two must change together.
json::Object EncodeStamp(const FileStamp& s) {
  json::Object o;
  o["path"] = s.path;
  o["exists"] = s.exists;
  o["size"] = s.size;
  o["mtime_ns"] = s.mtime_ns;
  o["inode"] = s.inode;
  return o;
}

Error DecodeStamp(const json::Value& v, FileStamp* out) {
  json::ObjectDecoder d("FileStamp");
  d.Field("path", &out->path);
  d.Field("exists", &out->exists);
  d.Field("size", &out->size);
  d.Field("mtime_ns", &out->mtime_ns);
  // The value is accepted whether the JSON layer reports it as an unsigned or as a non-negative
  // signed integer, so the whole uint64 range survives a round trip. A negative value such as -3
  // is an error.
  d.Field("inode", [out](const json::Value& inode) -> Error {
    if (!inode.is_uint64() && !(inode.is_int64() && inode.get_int64() >= 0)) return Error::New("inode: not a number");
    out->inode = inode.is_uint64() ? inode.get_uint64() : static_cast<uint64_t>(inode.get_int64());
    return {};
  });
  if (!v.is_object()) return Error::New("FileStamp: not an object");
  return d.Decode(v);
}

}  // namespace

const json::Object* CapabilityCache::Find(const ProbeScope& current, const std::string& queue,
                                          const FileStamp& driver) const {
  // A scope mismatch drops every entry at once, before the queue is looked up. The scope differs
  // when the agent version, the server or any option-file stamp changes.
  if (!(scope == current)) return nullptr;
  auto it = queues.find(queue);
  // The stored driver stamp must compare equal to the given one. The tests show that a file
  // replaced in place with the same size and time no longer matches.
  if (it == queues.end() || !(it->second.driver == driver)) return nullptr;
  // Points into this cache's map. It stays valid until the entry is erased or the cache is
  // destroyed, and reassigning the entry changes what it points at.
  return &it->second.capabilities;
}

std::string EncodeCache(const CapabilityCache& cache) {
  json::Object o;
  // Lets DecodeCache reject a file of any other layout before it reads the rest.
  o["format"] = kFormat;
  o["agent_version"] = cache.scope.agent_version;
  o["server"] = cache.scope.server;
  json::Array files;
  for (const auto& f : cache.scope.option_files) files.emplace_back(EncodeStamp(f));
  o["option_files"] = std::move(files);
  json::Array queues;
  // std::map iterates in name order, so equal caches encode to identical text; the round-trip test
  // relies on this.
  for (const auto& [name, q] : cache.queues) {
    json::Object entry;
    entry["name"] = name;
    entry["driver"] = EncodeStamp(q.driver);
    entry["capabilities"] = q.capabilities;
    queues.emplace_back(std::move(entry));
  }
  o["queues"] = std::move(queues);
  return json::Encode(o);
}

Result<CapabilityCache> DecodeCache(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Error::New("capability cache: not an object");
  const json::Object& o = v.as_object();
  const json::Value* format = o.if_contains("format");
  // Only an int64 equal to kFormat passes. A missing key, a string or the number 2 all give this
  // error.
  if (format == nullptr || !format->is_int64() || format->get_int64() != kFormat) {
    return Error::New("capability cache: not of format " + std::to_string(kFormat));
  }

  CapabilityCache cache;
  json::ObjectDecoder d("capability cache");
  d.Field("agent_version", &cache.scope.agent_version);
  d.Field("server", &cache.scope.server);
  d.Field("option_files", [&cache](const json::Value& files) -> Error {
    if (!files.is_array()) return Error::New("option_files: not an array");
    for (const auto& f : files.as_array()) {
      // emplace_back adds a default stamp, and DecodeStamp fills it in place. On an error the
      // partly built cache is discarded with the rest.
      RETURN_IF_ERROR(DecodeStamp(f, &cache.scope.option_files.emplace_back()));
    }
    return {};
  });
  d.Field("queues", [&cache](const json::Value& queues) -> Error {
    if (!queues.is_array()) return Error::New("queues: not an array");
    for (const auto& q : queues.as_array()) {
      std::string name;
      CachedQueue entry;
      bool has_capabilities = false;
      json::ObjectDecoder qd("queue");
      qd.Field("name", &name);
      qd.Field("driver", [&entry](const json::Value& driver) { return DecodeStamp(driver, &entry.driver); });
      qd.Field("capabilities", [&](const json::Value& caps) -> Error {
        if (!caps.is_object()) return Error::New("capabilities: not an object");
        entry.capabilities = caps.as_object();
        has_capabilities = true;
        return {};
      });
      if (!q.is_object()) return Error::New("queue: not an object");
      RETURN_IF_ERROR(qd.Decode(q));
      // exists must be the opposite of an empty path. A raw queue has no path and does not exist;
      // a driver has a path and exists. Either mixed form, such as a path with exists false,
      // rejects the whole file.
      if (name.empty() || !has_capabilities || entry.driver.exists == entry.driver.path.empty()) {
        return Error::New("queue: incomplete");
      }
      // A later entry with the same name overwrites an earlier one instead of failing.
      cache.queues[name] = std::move(entry);
    }
    return {};
  });
  RETURN_IF_ERROR(d.Decode(v));
  return cache;
}

Result<CapabilityCache> LoadCache(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    // A failed read counts as an empty cache only when stamping the path shows there is no file.
    // Any other read failure, including one where stamping also fails, is returned unchanged.
    if (auto exists = StampFile(path); exists.ok() && !exists->exists) return CapabilityCache{};
    return text.error();
  }
  auto cache = DecodeCache(*text);
  // Decode errors are prefixed with "read PATH" so that a warning names the file. Errors from
  // ReadFile are not wrapped here.
  if (!cache.ok()) return Error::Wrap("read " + path, cache.error());
  return cache;
}

Error SaveCache(const std::string& path, std::string_view text) {
  // Missing parent folders are made with mode 0700 before the write, so a first save into a fresh
  // location succeeds.
  RETURN_IF_ERROR(MkdirAll(platform::DirName(path), 0700));
  return WriteFileAtomic(path, text, 0600);
}

Error RemoveCache(const std::string& path) {
  // A file that is already gone (ENOENT) counts as success, so removing twice is not an error.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

}  // namespace qv::cups
