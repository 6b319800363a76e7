// What the soaks share: the agent as a process against the development
// service and a cupsd of the soak's own, its memory and CPU time from /proc,
// and the ledger of the jobs the service dispatched, which tells at the end
// which final reports were lost, which jobs reached cupsd more than once and
// whether a secret showed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "devservice/devservice.h"
#include "testing/agent_process.h"

namespace qv::bench {

// A process's resident memory (all of it, and the anonymous part: heap and
// stacks) and its threads, from /proc.
struct Memory {
  long rss_kib = 0;
  long anon_kib = 0;
  long threads = 0;
};

inline Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const long value = std::atol(line.c_str() + line.find(':') + 1);
    if (line.starts_with("VmRSS:")) m.rss_kib = value;
    if (line.starts_with("RssAnon:")) m.anon_kib = value;
    if (line.starts_with("Threads:")) m.threads = value;
  }
  return m;
}

// CPU seconds of the process itself and of its reaped children (the tools).
inline std::pair<double, double> AgentCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return {0, 0};
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<long> v;
  std::string f;
  for (int i = 3; i <= 17 && fields >> f; ++i) v.push_back(std::atol(f.c_str()));
  if (v.size() < 15) return {0, 0};
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(v[11] + v[12]) / tick, static_cast<double>(v[13] + v[14]) / tick};
}

// The soak's jobs from dispatch to final report, and their submissions as
// cupsd saw them. Used from the soak's main thread only.
class JobLedger {
 public:
  using Clock = std::chrono::steady_clock;

  struct Outcome {
    int succeeded = 0, failed = 0, lost = 0, duplicates = 0, never = 0;
    void Print() const {
      std::printf("  jobs done: %d succeeded, %d failed; final reports lost: %d\n", succeeded, failed, lost);
      std::printf("  duplicate submissions: %d; succeeded without reaching cupsd: %d\n", duplicates, never);
    }
  };

  // Puts the document that URL jobs fetch (behind Basic auth and a signed
  // URL) on `svc`.
  JobLedger(devservice::DevService& svc, test::AgentProcess& agent, std::string cups_dir)
      : svc_(svc),
        agent_(agent),
        cups_dir_(std::move(cups_dir)),
        url_("http://soak:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(svc.Port()) +
             "/docs/soak.txt?sig=" + kSignature) {
    svc_.SetDocument("soak.txt", std::string(16 << 10, 'd'), std::make_pair(std::string("soak"), kPassword));
  }

  // Dispatches a new job to `printer`, or without one a third to the slow
  // queue and the rest to the instant one; a quarter are fetched from the
  // URL, the rest inline documents of 1 to 33 KiB. Its dispatch is lost when
  // no session is open; the next RedispatchOpen sends it again.
  void DispatchNew(const char* printer = nullptr) {
    char id[16];
    std::snprintf(id, sizeof id, "sk-%06zu", jobs_.size());
    if (printer == nullptr) printer = rng_() % 3 == 0 ? "slow" : "instant";
    std::string content =
        rng_() % 4 == 0
            ? R"({"format":"raw","url":")" + url_ + R"("})"
            : agent_.Inline(id, std::string(1024 + rng_() % (32 << 10), static_cast<char>('a' + rng_() % 26)));
    jobs_[id] = {printer, content, Clock::now()};
    agent_.Dispatch(id, printer, content);
  }

  // Takes in the final reports that arrived since the last call.
  void TakeReports() {
    auto messages = svc_.Messages();
    for (; seen_messages_ < messages.size(); ++seen_messages_) {
      auto st = test::StatusIn(messages[seen_messages_]);
      if (st && (st->status == "succeeded" || st->status == "failed")) finals_.emplace(st->job_id, st->status);
    }
  }

  // As the service does: dispatches again every job without a final report
  // first dispatched longer than `age` ago, while a session is open.
  void RedispatchOpen(Clock::duration age) {
    TakeReports();
    const auto now = Clock::now();
    for (const auto& [id, job] : jobs_) {
      if (!finals_.contains(id) && now - job.dispatched > age && svc_.Connected()) {
        agent_.Dispatch(id, job.printer, job.content);
        ++redispatches_;
      }
    }
  }

  // Notes the jobs cupsd was handed since the last call. cupsd's job files
  // name each job's title; job numbers are never reused, so the files seen
  // over the run count every submission, also of jobs cupsd later forgot.
  void ScanSpool() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cups_dir_ + "/spool", ec)) {
      std::string name = e.path().filename().string();
      // c00042, not the c00042.N cupsd writes before renaming it.
      if (name.size() < 2 || name[0] != 'c' || name.find_first_not_of("0123456789", 1) != std::string::npos ||
          spool_titles_.contains(name)) {
        continue;
      }
      auto text = ReadFile(e.path().string());
      if (!text.ok()) continue;
      size_t at = text->find("sk-");
      if (at == std::string::npos || at + 9 > text->size()) continue;
      spool_titles_[name] = text->substr(at, 9);
    }
  }

  // Dispatches the open jobs again every few seconds until every job has a
  // final report or `limit` has passed; true when all are final.
  bool Settle(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      RedispatchOpen(Clock::duration::zero());
      ScanSpool();
      if (finals_.size() == jobs_.size()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }

  size_t Jobs() const { return jobs_.size(); }
  size_t Open() const { return jobs_.size() - finals_.size(); }
  int Redispatches() const { return redispatches_; }

  // Lost final reports and duplicate submissions, each duplicate named on
  // standard error.
  Outcome Count() const {
    std::map<std::string, int> submissions;
    for (const auto& [file, title] : spool_titles_) ++submissions[title];
    Outcome o;
    for (const auto& [id, job] : jobs_) {
      auto f = finals_.find(id);
      if (f == finals_.end()) {
        ++o.lost;
      } else if (f->second == "succeeded") {
        ++o.succeeded;
      } else {
        ++o.failed;
      }
      int n = submissions.contains(id) ? submissions.at(id) : 0;
      if (n > 1) {
        ++o.duplicates;
        std::fprintf(stderr, "soak: %s reached cupsd %d times\n", id.c_str(), n);
      }
      if (n == 0 && f != finals_.end() && f->second == "succeeded") ++o.never;
    }
    return o;
  }

  // How often the device token or a document secret shows in the agent's
  // log or its messages.
  int Leaks() const {
    std::string said = agent_.Log();
    for (const auto& m : svc_.Messages()) said += m.text;
    int leaks = 0;
    for (const std::string& secret : {agent_.DeviceToken(), std::string(kPassword), std::string(kSignature)}) {
      for (size_t at = said.find(secret); at != std::string::npos; at = said.find(secret, at + 1)) ++leaks;
    }
    return leaks;
  }

 private:
  static constexpr char kPassword[] = "S0akPassw";
  static constexpr char kSignature[] = "S0akSignature";

  struct Job {
    std::string printer, content;
    Clock::time_point dispatched;
  };

  devservice::DevService& svc_;
  test::AgentProcess& agent_;
  const std::string cups_dir_, url_;
  std::mt19937 rng_{std::random_device{}()};
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::string> finals_;        // id: first final status
  std::map<std::string, std::string> spool_titles_;  // cupsd's job file: title
  size_t seen_messages_ = 0;
  int redispatches_ = 0;
};

// cupsd, the service and the agent, each with its own folders, gone with the
// object. Used from the soak's main thread only.
struct SoakRig {
  // Starts them all, the agent as `command` in place of `qvagent run` when
  // one is given, and waits for its first session; false, with why on
  // standard error, when one of them did not come up.
  bool Start(std::vector<std::string> command = {}) {
    if (!cups.Problem().empty()) {
      std::fprintf(stderr, "soak: no cupsd: %s\n", cups.Problem().c_str());
      return false;
    }
    if (Error err = svc.Start(); !err.ok()) {
      std::fprintf(stderr, "soak: %s\n", err.text().c_str());
      return false;
    }
    agent.emplace(svc, cups.Server());
    if (!command.empty()) agent->RunAs(std::move(command));
    ledger.emplace(svc, *agent, cups.Dir());
    agent->Start({{"TMPDIR", staging.Path()}});
    if (!svc.WaitConnected(std::chrono::seconds(60))) {
      std::fprintf(stderr, "soak: the agent never connected:\n%s", agent->Log().c_str());
      return false;
    }
    return true;
  }
  pid_t Pid() { return agent->Process().Pid(); }

  test::OwnCups cups;
  devservice::DevService svc;
  test::TempDir staging;
  std::optional<test::AgentProcess> agent;
  std::optional<JobLedger> ledger;  // after the agent: it refers to it
};

}  // namespace qv::bench
