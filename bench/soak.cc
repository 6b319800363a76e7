// A long run of `qvagent run` under a steady stream of jobs: the development
// service dispatches about 50 jobs a minute to a cupsd of the soak's own,
// drops the session at random moments (now and then refusing handshakes for
// a while), dispatches again what it has no final report for, and restarts
// cupsd once half-way.
//
// Prints jobs done, final reports lost, duplicate submissions (by cupsd's own
// job files), the agent's resident memory over time (peak, final, and whether
// it stays flat after the first fifth), and its CPU time and that of the
// tools it ran.
//
// Usage: soak [--minutes N] [--per-minute N] [--drop-every S]
// (defaults 30 and 50; --drop-every drops the session every S seconds, never
// refusing handshakes, to see what many reconnects cost)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "devservice/devservice.h"
#include "testing/agent_process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Sample {
  double minute = 0;
  long rss_kib = 0;
};

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// CPU seconds of the process itself and of its reaped children (the tools).
std::pair<double, double> CpuSeconds(pid_t pid) {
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

// cupsd's job files name each job's title; job numbers are never reused, so
// the files seen over the run count every submission, also of jobs cupsd
// later forgot.
void ScanSpool(const std::string& cups_dir, std::map<std::string, std::string>& titles) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cups_dir + "/spool", ec)) {
    std::string name = e.path().filename().string();
    // c00042, not the c00042.N cupsd writes before renaming it.
    if (name.size() < 2 || name[0] != 'c' || name.find_first_not_of("0123456789", 1) != std::string::npos ||
        titles.contains(name)) {
      continue;
    }
    auto text = ReadFile(e.path().string());
    if (!text.ok()) continue;
    size_t at = text->find("sk-");
    if (at == std::string::npos || at + 9 > text->size()) continue;
    titles[name] = text->substr(at, 9);
  }
}

int Main(int argc, char** argv) {
  double minutes = 30, per_minute = 50, drop_every = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--per-minute") == 0) per_minute = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--drop-every") == 0) drop_every = std::atof(argv[i + 1]);
  }
  test::OwnCups cups;
  if (!cups.Problem().empty()) {
    std::fprintf(stderr, "soak: no cupsd: %s\n", cups.Problem().c_str());
    return 1;
  }
  devservice::DevService svc;
  if (Error err = svc.Start(); !err.ok()) {
    std::fprintf(stderr, "soak: %s\n", err.text().c_str());
    return 1;
  }
  svc.SetDocument("soak.txt", std::string(16 << 10, 'd'),
                  std::make_pair(std::string("soak"), std::string("S0akPassw")));
  test::TempDir staging;
  test::AgentProcess agent(svc, cups.Server());
  agent.Start({{"TMPDIR", staging.Path()}});
  if (!svc.WaitConnected(60s)) {
    std::fprintf(stderr, "soak: the agent never connected:\n%s", agent.Log().c_str());
    return 1;
  }
  const pid_t pid = agent.Process().Pid();
  const std::string url =
      "http://soak:S0akPassw@127.0.0.1:" + std::to_string(svc.Port()) + "/docs/soak.txt?sig=S0akSignature";

  std::mt19937 rng(std::random_device{}());
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(60 / per_minute));
  auto next_job = start, next_sample = start, next_scan = start + 10s, next_redispatch = start + 30s;
  const auto next_drop_in = [&]() -> Clock::duration {
    if (drop_every > 0) return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drop_every));
    return std::chrono::seconds(20 + rng() % 70);
  };
  auto next_drop = start + next_drop_in();
  bool cups_restarted = false;
  int drops = 0, refusals = 0, redispatches = 0;
  std::map<std::string, std::pair<std::string, std::string>> jobs;  // id: printer, content
  std::map<std::string, Clock::time_point> dispatched_at;
  std::map<std::string, std::string> finals;  // id: first final status
  std::map<std::string, std::string> spool_titles;
  std::vector<Sample> samples;
  size_t seen_messages = 0;

  auto take_reports = [&] {
    auto messages = svc.Messages();
    for (; seen_messages < messages.size(); ++seen_messages) {
      auto st = test::StatusIn(messages[seen_messages]);
      if (st && (st->status == "succeeded" || st->status == "failed")) finals.emplace(st->job_id, st->status);
    }
  };
  auto minute = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count() / 60; };

  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (now >= next_job) {
      char id[16];
      std::snprintf(id, sizeof id, "sk-%06zu", jobs.size());
      const char* printer = rng() % 3 == 0 ? "slow" : "instant";
      std::string content =
          rng() % 4 == 0
              ? R"({"format":"raw","url":")" + url + R"("})"
              : agent.Inline(id, std::string(1024 + rng() % (32 << 10), static_cast<char>('a' + rng() % 26)));
      jobs[id] = {printer, content};
      dispatched_at[id] = now;
      agent.Dispatch(id, printer, content);
      next_job += spacing;
    }
    if (now >= next_drop) {
      ++drops;
      if (drop_every == 0 && rng() % 5 == 0) {
        ++refusals;
        svc.RefuseHandshakes(500);
        svc.Drop();
        std::this_thread::sleep_for(5s);
        svc.RefuseHandshakes(0);
      } else {
        svc.Drop();
      }
      next_drop = Clock::now() + next_drop_in();
    }
    if (!cups_restarted && now >= start + (end - start) / 2) {
      cups_restarted = true;
      std::fprintf(stderr, "soak: restarting cupsd at minute %.1f\n", minute(now));
      cups.Restart(5);
    }
    if (now >= next_redispatch) {
      take_reports();
      for (const auto& [id, job] : jobs) {
        if (!finals.contains(id) && now - dispatched_at[id] > 30s && svc.Connected()) {
          agent.Dispatch(id, job.first, job.second);
          ++redispatches;
        }
      }
      next_redispatch = now + 10s;
    }
    if (now >= next_scan) {
      ScanSpool(cups.Dir(), spool_titles);
      next_scan = now + 10s;
    }
    if (now >= next_sample) {
      samples.push_back({minute(now), RssKiB(pid)});
      next_sample = now + 10s;
    }
    std::this_thread::sleep_for(50ms);
  }

  // Settle: the service dispatches again what is open until all is final.
  const auto settle_end = Clock::now() + 5min;
  for (;;) {
    take_reports();
    ScanSpool(cups.Dir(), spool_titles);
    if (finals.size() == jobs.size() || Clock::now() >= settle_end) break;
    if (svc.Connected()) {
      for (const auto& [id, job] : jobs) {
        if (!finals.contains(id)) agent.Dispatch(id, job.first, job.second);
      }
    }
    std::this_thread::sleep_for(5s);
  }
  samples.push_back({minute(Clock::now()), RssKiB(pid)});
  auto [cpu, tools_cpu] = CpuSeconds(pid);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  int connections = svc.Connections();
  auto stopped = agent.Stop(SIGTERM);
  // Its log and reports hold none of the soak's secrets.
  int leaks = 0;
  std::string said = agent.Log();
  for (const auto& m : svc.Messages()) said += m.text;
  for (const std::string& secret : {agent.DeviceToken(), std::string("S0akPassw"), std::string("S0akSignature")}) {
    for (size_t at = said.find(secret); at != std::string::npos; at = said.find(secret, at + 1)) ++leaks;
  }

  std::map<std::string, int> submissions;
  for (const auto& [file, title] : spool_titles) ++submissions[title];
  int succeeded = 0, failed = 0, lost = 0, duplicates = 0, never = 0;
  for (const auto& [id, job] : jobs) {
    auto f = finals.find(id);
    if (f == finals.end()) {
      ++lost;
    } else if (f->second == "succeeded") {
      ++succeeded;
    } else {
      ++failed;
    }
    int n = submissions.contains(id) ? submissions[id] : 0;
    if (n > 1) {
      ++duplicates;
      std::fprintf(stderr, "soak: %s reached cupsd %d times\n", id.c_str(), n);
    }
    if (n == 0 && f != finals.end() && f->second == "succeeded") ++never;
  }
  long peak = 0;
  for (const auto& s : samples) peak = std::max(peak, s.rss_kib);
  // Flat: after the first fifth, the last quarter's mean within 10% (and
  // 1 MiB) of the mean of the quarter before it.
  auto mean = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (const auto& s : samples) {
      if (s.minute >= from && s.minute < to) {
        sum += static_cast<double>(s.rss_kib);
        ++n;
      }
    }
    return n > 0 ? sum / n : 0.0;
  };
  double warm = mean(minutes * 0.2, minutes * 0.45), late = mean(minutes * 0.75, minutes + 10);
  bool flat = late <= warm * 1.10 + 1024;

  std::printf("soak: %.1f minutes (%.1f wall), %.0f jobs a minute, %zu jobs dispatched\n", minutes, wall / 60,
              per_minute, jobs.size());
  std::printf("  disconnects %d (of them %d with handshakes refused for 5 s), sessions %d, cupsd restarts 1\n", drops,
              refusals, connections);
  std::printf("  dispatched again by the service: %d\n", redispatches);
  std::printf("  jobs done: %d succeeded, %d failed; final reports lost: %d\n", succeeded, failed, lost);
  std::printf("  duplicate submissions: %d; succeeded without reaching cupsd: %d\n", duplicates, never);
  std::printf(
      "  resident memory: peak %ld KiB, final %ld KiB, mean %.0f KiB (minutes %.1f-%.1f) and %.0f KiB (last "
      "quarter): %s\n",
      peak, samples.back().rss_kib, warm, minutes * 0.2, minutes * 0.45, late, flat ? "flat" : "GROWING");
  std::printf("  CPU: agent %.1f s (%.2f%% of one core), its tools %.1f s\n", cpu, 100 * cpu / wall, tools_cpu);
  std::printf("  memory samples (minute: KiB):");
  for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 12)) {
    std::printf(" %.1f:%ld", samples[i].minute, samples[i].rss_kib);
  }
  std::printf("\n  secrets in the log and the reports: %d; agent exit status %d\n", leaks, stopped.exit_status);
  return lost == 0 && duplicates == 0 && leaks == 0 && stopped.exit_status == 0 ? 0 : 2;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::Main(argc, argv); }
