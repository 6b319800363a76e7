/*
 * Turns POSIX file calls into Error values whose text reads like the system's: "OP PATH: reason".
 * SystemError turns errno into the lower-cased reason, and PathError puts the operation and path
 * in front of it. ReadFile, MkdirAll and WriteFileAtomic all report through PathError.
 * WriteFileAtomic writes a hidden temporary file beside the target, syncs it, renames it over the
 * target and then syncs the folder.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

Error SystemError(std::string_view what, int errnum) {
  std::string reason = strerror(errnum);
  // Lower-cases the first letter unless the second letter is also a capital, so "No such file or
  // directory" becomes "no such file or directory", while a reason that opens with two capitals
  // stays as written.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(what);
  text += ": ";
  text += reason;
  return Error::New(std::move(text));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string what(op);
  what += ' ';
  what += path;
  return SystemError(what, errnum);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, because close may overwrite it.
      int e = errno;
      close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Error MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  // The slash > 0 test keeps "/a" from recursing on an empty parent; for "a/b/c", "a" is created
  // first, then "a/b".
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  }
  // EEXIST is accepted in case the folder appeared after the stat above.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/etc/a.json" this gives "/etc/.a.json.tmp-XXXXXX", and for "a.json" it gives
  // "./.a.json.tmp-XXXXXX"; mkstemp replaces the X's.
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());  // created 0600, exclusively
  if (fd < 0) return PathError("open", tmp, errno);
  auto fail = [&](std::string_view op, int e) {
    close(fd);
    unlink(tmp.c_str());
    // Closes and removes the temporary file. Only a rename failure names the target path, since
    // every other step acted on the temporary file.
    return PathError(op, op == "rename" ? path : tmp, e);
  };
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  close(fd);
  // The folder sync is best effort: if it fails, the result does not change.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);  // make the rename itself durable
    close(dfd);
  }
  return {};
}

}  // namespace qv
