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
// refusing handshakes; reconnect_soak gets many more reconnects)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "devservice/devservice.h"
#include "soak_rig.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Sample {
  double minute = 0;
  long rss_kib = 0;
};

int Main(int argc, char** argv) {
  double minutes = 30, per_minute = 50, drop_every = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--per-minute") == 0) per_minute = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--drop-every") == 0) drop_every = std::atof(argv[i + 1]);
  }
  bench::SoakRig rig;
  if (!rig.Start()) return 1;
  devservice::DevService& svc = rig.svc;
  bench::JobLedger& ledger = *rig.ledger;
  const pid_t pid = rig.Pid();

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
  int drops = 0, refusals = 0;
  std::vector<Sample> samples;
  auto minute = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count() / 60; };

  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (now >= next_job) {
      ledger.DispatchNew();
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
      rig.cups.Restart(5);
    }
    if (now >= next_redispatch) {
      ledger.RedispatchOpen(30s);
      next_redispatch = now + 10s;
    }
    if (now >= next_scan) {
      ledger.ScanSpool();
      next_scan = now + 10s;
    }
    if (now >= next_sample) {
      samples.push_back({minute(now), bench::ReadMemory(pid).rss_kib});
      next_sample = now + 10s;
    }
    std::this_thread::sleep_for(50ms);
  }

  // Settle: the service dispatches again what is open until all is final.
  ledger.Settle(5min);
  samples.push_back({minute(Clock::now()), bench::ReadMemory(pid).rss_kib});
  auto [cpu, tools_cpu] = bench::AgentCpuSeconds(pid);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  int connections = svc.Connections();
  auto stopped = rig.agent->Stop(SIGTERM);
  // Its log and reports hold none of the soak's secrets.
  const int leaks = ledger.Leaks();
  const bench::JobLedger::Outcome outcome = ledger.Count();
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
              per_minute, ledger.Jobs());
  std::printf("  disconnects %d (of them %d with handshakes refused for 5 s), sessions %d, cupsd restarts 1\n", drops,
              refusals, connections);
  std::printf("  dispatched again by the service: %d\n", ledger.Redispatches());
  outcome.Print();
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
  return outcome.lost == 0 && outcome.duplicates == 0 && leaks == 0 && stopped.exit_status == 0 ? 0 : 2;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::Main(argc, argv); }
