// Test support for the start-at-login tests: a fake environment, an
// executable path the test can move, and file facts.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "tray/login_item.h"

namespace qv::tray::test {

// An environment and an executable path that a test changes between starts.
struct FakeHost {
  std::map<std::string, std::string> env;
  std::optional<std::string> executable;

  // A LoginItem that reads this host's current values at each call.
  LoginItem Item() {
    return LoginItem({
        .env = [this](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .executable = [this] { return executable; },
    });
  }
};

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Permission bits, or -1 when the path does not exist.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The file's content, or "<missing>".
inline std::string TextOf(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? *text : "<missing>";
}

}  // namespace qv::tray::test
