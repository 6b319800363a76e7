/*
 * Runs the agent binary as a child process against a development service and a private cupsd, then
 * reads back what it did. AgentProcess writes a config holding a newly enrolled device's token
 * into a temp folder. It starts and stops runs, keeping each ended run's standard error, and
 * decodes the "job.status" messages the service recorded. OwnCups drives shell scripts that start,
 * restart and remove a cupsd, and CupsSubmissions counts a title in that cupsd's spool control
 * files.
 */
#include "testing/agent_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/file.h"

namespace qv::test {

// A message that fails to decode, has another type or carries no data yields nullopt, so callers
// simply skip it.
std::optional<gateway::JobStatusData> StatusIn(const devservice::RecordedMessage& m) {
  auto env = gateway::DecodeMessage(m.text);
  if (!env.ok() || env->type != "job.status" || !env->data) return std::nullopt;
  auto st = gateway::DecodeJobStatus(*env->data);
  if (!st.ok()) return std::nullopt;
  return *std::move(st);
}

AgentProcess::AgentProcess(devservice::DevService& svc, std::string cups_server)
    : svc_(svc), cups_server_(std::move(cups_server)), token_(svc.AddDevice("dev-1")), command_{QVAGENT_BIN, "run"} {
  std::ofstream(dir_ / "agent.json") << R"({"server_url":")" << svc_.BaseURL() << R"(","device_token":")" << token_
                                     << R"(","device_id":"dev-1"})";
  // The token is in the config file and also in the scan, so ExpectNoSecrets catches it wherever
  // the agent repeats it.
  secrets_.AddSecret(token_);
}

AgentProcess::~AgentProcess() {
  // A run still going at teardown is killed outright.
  if (process_) Stop(SIGKILL);
}

void AgentProcess::Start(std::map<std::string, std::optional<std::string>> env) {
  // The test is marked failed, but the start goes on.
  if (process_) ADD_FAILURE() << "the previous run is still going";
  // emplace leaves any PATH or CUPS_SERVER already in `env` as it is. Otherwise the shim folder
  // comes first, so ShimTool scripts shadow the real tools.
  env.emplace("PATH", bin_.Path() + ":" + getenv("PATH"));
  env.emplace("CUPS_SERVER", cups_server_);
  std::vector<std::string> argv = command_;
  argv.insert(argv.end(), {"-config", dir_ / "agent.json"});
  process_ = std::make_unique<Subprocess>(std::move(argv), std::move(env));
}

Finished AgentProcess::Stop(int sig) {
  if (!process_) return {};
  process_->Signal(sig);
  // Waits up to 60 seconds. The run's stderr then moves into `log_` before the process is dropped,
  // so Log keeps it.
  Finished done = process_->Wait(std::chrono::seconds(60));
  log_ += done.err;
  process_.reset();
  return done;
}

std::string AgentProcess::Log() const { return log_ + (process_ ? process_->Err() : ""); }

void AgentProcess::ShimTool(const std::string& name, const std::string& script) {
  std::string path = bin_ / name;
  std::ofstream(path) << "#!/bin/sh\n" << script;
  // Mode 0755 makes the shim runnable through PATH.
  chmod(path.c_str(), 0755);
}

bool AgentProcess::Dispatch(const std::string& id, const std::string& printer, const std::string& content_json) {
  // The JSON is built by concatenation, so ids and printer names must need no escaping. printer_id
  // is always "p1".
  return svc_.DispatchJob(R"({"job_id":")" + id + R"(","printer_id":"p1","printer_system_name":")" + printer +
                          R"(","title":")" + id + R"(","copies":1,"options":null,"content":)" + content_json + "}");
}

std::string AgentProcess::Inline(const std::string& id, const std::string& document) {
  // An empty document becomes "document <id>\n", so each job's content is distinct and contains
  // its id, which is also its title.
  svc_.SetJobContent(id, document.empty() ? "document " + id + "\n" : document);
  return R"({"format":"raw","inline":true})";
}

std::vector<gateway::JobStatusData> AgentProcess::Reports(const std::string& id) const {
  std::vector<gateway::JobStatusData> out;
  for (const auto& m : svc_.Messages()) {
    auto st = StatusIn(m);
    if (st && st->job_id == id) out.push_back(*std::move(st));
  }
  return out;
}

std::vector<gateway::JobStatusData> AgentProcess::Finals(const std::string& id) const {
  std::vector<gateway::JobStatusData> out;
  for (auto& r : Reports(id)) {
    if (r.status == "succeeded" || r.status == "failed") out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> AgentProcess::WaitFinals(const std::vector<std::string>& ids,
                                                  std::chrono::milliseconds limit) const {
  // Rescans every recorded message on each round, so a final report counts whenever it arrived.
  auto missing = [&] {
    std::map<std::string, bool> final;
    for (const auto& m : svc_.Messages()) {
      auto st = StatusIn(m);
      if (st && (st->status == "succeeded" || st->status == "failed")) final[st->job_id] = true;
    }
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (!final.contains(id)) out.push_back(id);
    }
    return out;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = missing();
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    // A predicate that never matches turns this into a pause of up to 200 ms between scans.
    svc_.WaitForMessage([](const devservice::RecordedMessage&) { return false; }, std::chrono::milliseconds(200));
  }
}

void AgentProcess::ExpectNoSecrets() {
  secrets_.AddText("the agent's log", Log());
  for (const auto& m : svc_.Messages())
    secrets_.AddText("a message on session " + std::to_string(m.connection), m.text);
  // The journal is scanned only when it exists and can be read.
  if (auto journal = ReadFile(dir_ / "jobs.json"); journal.ok()) secrets_.AddText("the job journal", *journal);
  secrets_.ExpectNone();
}

OwnCups::OwnCups() {
  // mkdtemp fills in the XXXXXX in place, so `tmpl` then names the created folder.
  char tmpl[] = "/tmp/qv-cups-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  auto r = RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/start.sh", dir_},
                      {{"QV_TEST_CUPS_SLOW_SECONDS", "2"}, {"QV_TEST_CUPS_PORT", "8700"}});
  const std::string prefix = "export QV_TEST_CUPS_SERVER=";
  // The address is taken from the export line in start.sh's output, up to its newline or to the
  // end of the output.
  if (size_t at = r.out.find(prefix); at != std::string::npos) {
    server_ = r.out.substr(at + prefix.size(), r.out.find('\n', at) - at - prefix.size());
  }
  // A zero exit without that line still counts as a problem.
  if (r.exit_status != 0 || server_.empty()) problem_ = "scripts/cups/start.sh failed: " + r.err;
}

OwnCups::~OwnCups() {
  if (!dir_.empty()) RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/stop.sh", "--purge", dir_});
}

bool OwnCups::Restart(int down_seconds) {
  auto r = RunProgram({"bash", std::string(QV_CUPS_SCRIPTS) + "/restart.sh", dir_, std::to_string(down_seconds)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.exit_status == 0;
}

Finished OwnCups::Tool(std::vector<std::string> argv) const {
  // LC_ALL=C keeps the tool's messages in the C locale, so their text is fixed.
  return RunProgram(std::move(argv), {{"CUPS_SERVER", server_}, {"LC_ALL", "C"}});
}

int CupsSubmissions(const std::string& cups_dir, const std::string& title) {
  std::string spool = cups_dir + "/spool";
  DIR* d = opendir(spool.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << spool;
    // -1 marks a spool that can't be listed, as distinct from zero submissions.
    return -1;
  }
  int n = 0;
  while (dirent* e = readdir(d)) {
    // c00042, not the c00042.N cupsd writes before renaming it.
    std::string_view name = e->d_name;
    if (name.size() < 2 || name[0] != 'c' || name.find_first_not_of("0123456789", 1) != std::string_view::npos) {
      continue;
    }
    auto text = ReadFile(spool + "/" + e->d_name);
    // Counts files whose text contains the title, so a title contained in another title would
    // count twice.
    n += text.ok() && text->find(title) != std::string::npos ? 1 : 0;
  }
  closedir(d);
  return n;
}

}  // namespace qv::test
