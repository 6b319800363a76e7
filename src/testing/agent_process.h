// Test support: `qvagent run` as a process against the development service
// and a cupsd, run as often as a test restarts it, with what it printed,
// reported and submitted kept for the test to check.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devservice/devservice.h"
#include "gateway/protocol.h"
#include "testing/secrets.h"
#include "testing/subprocess.h"

namespace qv::test {

// The "job.status" payload a recorded message carries, if any.
std::optional<gateway::JobStatusData> StatusIn(const devservice::RecordedMessage& m);

// Used from the test's thread only.
class AgentProcess {
 public:
  // Enrolls a device on `svc` (started) and writes the configuration. The
  // agent's CUPS tools talk to `cups_server` (host:port).
  AgentProcess(devservice::DevService& svc, std::string cups_server);
  ~AgentProcess();

  // The command that stands for `qvagent run` from the next Start on
  // (`-config PATH` follows it): a build of the same agent with other timers.
  void RunAs(std::vector<std::string> command) { command_ = std::move(command); }
  // Starts `qvagent run`; its earlier run must have ended. `env` is added.
  void Start(std::map<std::string, std::optional<std::string>> env = {});
  Subprocess& Process() { return *process_; }
  bool Running() const { return process_ != nullptr; }
  // Signals the run and waits for its end; its output joins the log.
  Finished Stop(int sig = SIGTERM);
  // Everything every run wrote to standard error so far.
  std::string Log() const;

  // A tool of this name runs `script` (sh) before the PATH's own.
  void ShimTool(const std::string& name, const std::string& script);
  const std::string& ToolDir() const { return bin_.Path(); }
  const std::string& ConfigDir() const { return dir_.Path(); }

  // Dispatches a job whose title is its id; false without a session.
  bool Dispatch(const std::string& id, const std::string& printer, const std::string& content_json);
  // Content JSON for an inline document, which the service then holds.
  std::string Inline(const std::string& id, const std::string& document = "");

  // The reports for `id`, in arrival order.
  std::vector<gateway::JobStatusData> Reports(const std::string& id) const;
  // The final ("succeeded" or "failed") reports for `id`.
  std::vector<gateway::JobStatusData> Finals(const std::string& id) const;
  // Waits until every id has a final report; the ids still without one.
  std::vector<std::string> WaitFinals(const std::vector<std::string>& ids, std::chrono::milliseconds limit) const;

  // The test's secrets (the device token is one), checked at the end against
  // the log, every message the agent sent and its job journal.
  SecretScan& Secrets() { return secrets_; }
  // Adds the texts and checks; called once, at the end of the test.
  void ExpectNoSecrets();

  const std::string& DeviceToken() const { return token_; }

 private:
  devservice::DevService& svc_;
  const std::string cups_server_;
  std::string token_;
  TempDir dir_, bin_;
  std::vector<std::string> command_;
  std::unique_ptr<Subprocess> process_;
  std::string log_;  // of the runs that ended
  SecretScan secrets_;
};

// A cupsd of the test's own (scripts/cups/start.sh), which the test may stop
// and start or change without disturbing other tests; stopped and removed
// with the object.
class OwnCups {
 public:
  OwnCups();
  ~OwnCups();
  OwnCups(const OwnCups&) = delete;
  OwnCups& operator=(const OwnCups&) = delete;

  // Why there is none; empty when it runs.
  const std::string& Problem() const { return problem_; }
  const std::string& Server() const { return server_; }  // host:port
  const std::string& Dir() const { return dir_; }
  // Stops it, keeps it down `down_seconds` and starts it again with its queues and jobs.
  bool Restart(int down_seconds);
  // Runs a CUPS tool against it.
  Finished Tool(std::vector<std::string> argv) const;

 private:
  std::string dir_, server_, problem_;
};

// How often the cupsd in `cups_dir` (started by scripts/cups/start.sh) was
// handed a job titled `title`, by its job control files. Titles must not be
// part of one another.
int CupsSubmissions(const std::string& cups_dir, const std::string& title);

}  // namespace qv::test
