// A file of the fuzz target's own, for the parsers that read a path.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::fuzz {

// A folder of the process's own: in memory (/dev/shm) where there is one,
// since a disk under load makes every write and sync slow; else under TMPDIR.
// Removed when the process exits normally.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    dir_ = base + "/qv-fuzz-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) std::abort();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

inline const std::string& ScratchDir() {
  static const Scratch kScratch;
  return kScratch.Dir();
}

// Writes `text` to NAME in the scratch folder (no flush to disk: nothing here
// outlives the process) and returns its path.
inline std::string ScratchFile(const std::string& name, std::string_view text) {
  std::string path = ScratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
  return path;
}

}  // namespace qv::fuzz
