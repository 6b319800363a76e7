/*
 * Works out what a queue's capabilities depend on besides the tools themselves. StampFile
 * describes a file by size, modification time in nanoseconds and inode, and treats a missing file
 * as a stamp rather than an error. CupsServerRoot, CupsServer and OptionFiles read the environment
 * only through the given lookup, so callers and tests can supply their own. CupsServer tries
 * CUPS_SERVER, then the user's client.conf, then the system's. IsLocalServer takes a name in that
 * form and decides whether it is this computer's scheduler.
 */
#include "cups/driver_identity.h"

#include <errno.h>
#include <sys/stat.h>

#include <optional>

#include "base/file.h"
#include "base/strings.h"

namespace qv::cups {

namespace {

// The value of the first ServerName line of a client.conf, if any.
std::optional<std::string> ServerNameIn(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return std::nullopt;
  for (std::string_view line : Split(*text, '\n')) {
    line = TrimWhitespace(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> words = SplitFields(line);
    if (words.size() >= 2 && EqualsIgnoreCase(words[0], "ServerName")) {
      // Takes the rest of the line after the keyword rather than words[1], so a value with inner
      // blanks stays whole. For example, "ServerName  host:631 " gives "host:631".
      return std::string(TrimWhitespace(line.substr(words[0].size())));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<FileStamp> StampFile(const std::string& path) {
  FileStamp stamp{.path = path};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A missing file, or a path through something that is not a folder, yields the stamp with
    // exists false and every other field zero.
    if (errno == ENOENT || errno == ENOTDIR) return stamp;
    return PathError("stat", path, errno);
  }
  stamp.exists = true;
  stamp.size = st.st_size;
#ifdef __APPLE__
  // Seconds and nanoseconds are folded into one 64-bit count. For example, 2 s and 5 ns give
  // 2000000005.
  stamp.mtime_ns = int64_t{st.st_mtimespec.tv_sec} * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
  stamp.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
  stamp.inode = st.st_ino;
  return stamp;
}

std::string CupsServerRoot(const platform::EnvLookup& env) {
  std::string root = env("CUPS_SERVERROOT").value_or("");
  return root.empty() ? "/etc/cups" : root;
}

std::string CupsServer(const platform::EnvLookup& env) {
  // A non-empty CUPS_SERVER wins outright, and the user's file is read only when HOME is set.
  if (std::string server = env("CUPS_SERVER").value_or(""); !server.empty()) return server;
  if (std::string home = env("HOME").value_or(""); !home.empty()) {
    if (auto name = ServerNameIn(home + "/.cups/client.conf")) return *name;
  }
  return ServerNameIn(CupsServerRoot(env) + "/client.conf").value_or("");
}

bool IsLocalServer(std::string_view server) {
  if (server.empty() || server.starts_with('/')) return true;
  // HOST, HOST:PORT, [IPV6]:PORT or a bare IPv6 address, then maybe /version=...
  server = server.substr(0, server.find('/'));
  std::string_view host = server;
  if (host.starts_with('[')) {
    // For example, "[::1]:631" gives "::1".
    host = host.substr(1, host.find(']') - 1);
  } else if (host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));
  }
  return EqualsIgnoreCase(host, "localhost") || host == "::1" || host.starts_with("127.");
}

std::vector<std::string> OptionFiles(const platform::EnvLookup& env) {
  std::vector<std::string> files{CupsServerRoot(env) + "/lpoptions"};
  if (std::string home = env("HOME").value_or(""); !home.empty()) files.push_back(home + "/.cups/lpoptions");
  return files;
}

}  // namespace qv::cups
