// File-system helpers whose errors read like the system's: "open PATH: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// "OP PATH: reason", the reason in lower case as the system describes errnum.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "WHAT: reason", for a failure that names no file: "open a socket: too many open files".
Error SystemError(std::string_view what, int errnum);

// The whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing ancestor with `mode` (less the umask).
Error MkdirAll(const std::string& dir, unsigned mode);

// Replaces `path` with `data` so that a crash or a full disk leaves either the
// old file or the new one: a temporary file in the same folder, created with
// `mode`, written, flushed and renamed over `path`.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace qv
