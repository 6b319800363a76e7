// A print server for the benchmarks: a private cupsd of its own with
// QV_SYNC_QUEUES queues (default 300), each with the test PPD, beside the
// test queues of scripts/cups/start.sh (instant, slow, fancy-ppd, paused),
// and room for 10,000 jobs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "testing/subprocess.h"

namespace qv::bench {

// CPU seconds of a running process and of the children it has reaped.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 17 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stol(f);  // utime, stime, cutime, cstime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// Started on first use, for the whole run. The CUPS tools of this process and
// of the agents it starts use it; CUPS_SERVERROOT names its folder, so the
// tools name its driver files.
class PrintServer {
 public:
  static PrintServer& Get() {
    static PrintServer server;
    return server;
  }

  const std::string& Problem() const { return problem_; }
  int Queues() const { return queues_; }
  pid_t CupsdPid() const { return cupsd_pid_; }
  // The environment for an agent: this server, and `cache` as the user's cache folder.
  std::map<std::string, std::optional<std::string>> AgentEnv(const std::string& cache) const {
    return {{"CUPS_SERVER", server_},
            {"CUPS_SERVERROOT", dir_ + "/etc"},
            {"XDG_CACHE_HOME", cache},
            {"HOME", home_.Path()}};
  }

 private:
  PrintServer() {
    char tmpl[] = "/tmp/qv-sync-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      problem_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    // Room for thousands of held jobs beside the ones a benchmark completes.
    test::Finished started = test::RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/start.sh", dir_},
                                              {{"QV_TEST_CUPS_PORT", "8701"}, {"QV_TEST_CUPS_MAXJOBS", "10000"}});
    if (started.exit_status != 0) {
      problem_ = "cupsd did not start: " + started.err;
      return;
    }
    for (std::string_view line : Split(started.out, '\n')) {
      std::string value(line.substr(line.find('=') + 1));
      if (line.starts_with("export CUPS_SERVER=")) server_ = value;
      if (line.starts_with("export QV_TEST_CUPS_PID=")) cupsd_pid_ = std::stoi(value);
    }
    setenv("CUPS_SERVER", server_.c_str(), 1);
    setenv("CUPS_SERVERROOT", (dir_ + "/etc").c_str(), 1);
    setenv("HOME", home_.Path().c_str(), 1);
    queues_ = EnvInt("QV_SYNC_QUEUES", 300);
    // Two lpadmin runs at a time, one per core.
    std::string script = "seq -w 1 " + std::to_string(queues_) + " | xargs -P 2 -I N lpadmin -h " + server_ +
                         " -p bench-N -E -v file:///dev/null -P " + dir_ + "/fancy.ppd";
    test::Finished added = test::RunProgram({"bash", "-c", script});
    if (added.exit_status != 0) problem_ = "lpadmin failed: " + added.err;
  }
  ~PrintServer() {
    if (!dir_.empty()) test::RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/stop.sh", "--purge", dir_});
  }

  std::string dir_, server_, problem_;
  test::TempDir home_;  // no user lpoptions
  pid_t cupsd_pid_ = -1;
  int queues_ = 0;
};

}  // namespace qv::bench
