// Test support: run a program (usually qvagent itself) and look at what it did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct Finished {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A child process with its standard output and error captured to files.
class Subprocess {
 public:
  // `env` entries are added to (or replace) this process's environment;
  // a value of nullopt removes the variable.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `limit`; kills the child when it is still running then.
  Finished Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // What the child has written so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until `needle` shows up in standard error (or the time is up).
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  bool reaped_ = false;
};

// Runs to completion.
Finished RunProgram(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {});

// The first executable `name` in a folder of $PATH; empty when there is none.
std::string FindOnPath(const std::string& name);

// The process id a script wrote to `path` (`echo $$ >path`), once its whole
// line is there; 0 when it is not there within `limit`. The shell creates the
// file before it writes the number, so the file alone says nothing yet.
pid_t WaitForPidFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether `pid` names a live process: false for a pid of 0 or less (to
// kill(2) those name process groups), a process that is gone, and a zombie
// waiting to be reaped.
bool ProcessRunning(pid_t pid);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qv::test
