// Many reconnects under a stream of jobs, then bursts of jobs: quick_agent
// (the agent of `qvagent run`, reconnecting after tens of milliseconds)
// against the development service and a cupsd of the soak's own. The service
// drops each session at a random moment of its first --session-ms, until the
// agent has reconnected --reconnects times, while it dispatches
// --per-second jobs a second (one in twenty to the slow queue, which then
// keeps up) and dispatches again what has no final report after 15 s. Then,
// with the agent connected and idle, it dispatches --burst jobs at once,
// --bursts times, as a service does with a backlog.
//
// Prints reconnects done, jobs, final reports lost, duplicate submissions
// (by cupsd's own job files), the agent's resident memory at the start and
// every 100 reconnects, its peak and final, and its growth per 100
// reconnects (least squares) once the agent keeps as many ended jobs as it
// ever does; for each burst the memory and threads before, at the peak and
// 30 s after, by kind of mapping.
//
// Usage: reconnect_soak [--reconnects N] [--per-second N] [--session-ms N]
//                       [--burst N] [--bursts N]
// (defaults 1000, 4, 600, 300 and 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/journal.h"
#include "devservice/devservice.h"
#include "soak_rig.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The resident KiB of a process by kind of mapping, from /proc/PID/smaps.
struct Mappings {
  long heap = 0;    // the main heap (brk), where every thread allocates with one arena
  long stacks = 0;  // threads' stacks: anonymous mappings of the default 8 MiB
  int stack_count = 0;
  long other_anon = 0;  // the main stack, large allocations, further arenas
  long files = 0;       // the program and its libraries
};

Mappings ReadMappings(pid_t pid) {
  Mappings m;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long* kind = &m.other_anon;  // where the Rss of the mapping read last counts
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    if (line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [name]"
      const unsigned long begin = std::strtoul(line.c_str(), nullptr, 16);
      const unsigned long end = std::strtoul(line.c_str() + line.find('-') + 1, nullptr, 16);
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode >> name;
      const unsigned long kib = (end - begin) >> 10;
      if (name == "[heap]") {
        kind = &m.heap;
      } else if (!name.empty() && name[0] != '[') {
        kind = &m.files;
      } else if (name.empty() && kib >= 8180 && kib <= 8192) {
        kind = &m.stacks;
        ++m.stack_count;
      } else {
        kind = &m.other_anon;
      }
    } else if (line.starts_with("Rss:")) {
      *kind += std::atol(line.c_str() + 4);
    }
  }
  return m;
}

void PrintMappings(const char* when, const bench::Memory& mem, const Mappings& m) {
  std::printf(
      "    %-9s RSS %6ld KiB, threads %4ld: heap %6ld, %4d thread stacks %6ld, other anonymous %5ld, files %5ld\n",
      when, mem.rss_kib, mem.threads, m.heap, m.stack_count, m.stacks, m.other_anon, m.files);
}

struct Sample {
  int reconnects = 0;
  double seconds = 0;
  size_t jobs = 0, open = 0;
  bench::Memory mem;
};

// Least-squares growth of resident memory per 100 reconnects over `samples`.
double SlopePer100(const std::vector<Sample>& samples, long bench::Memory::*field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Sample& s : samples) {
    const double x = s.reconnects / 100.0, y = static_cast<double>(s.mem.*field);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

int Main(int argc, char** argv) {
  int target = 1000, burst = 300, bursts = 3;
  double per_second = 4, session_ms = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reconnects") == 0) target = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--per-second") == 0) per_second = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--session-ms") == 0) session_ms = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--burst") == 0) burst = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--bursts") == 0) bursts = std::atoi(argv[i + 1]);
  }
  bench::SoakRig rig;
  if (!rig.Start({QUICK_AGENT_BIN})) return 1;
  devservice::DevService& svc = rig.svc;
  bench::JobLedger& ledger = *rig.ledger;
  const pid_t pid = rig.Pid();

  std::mt19937 rng(std::random_device{}());
  const auto session_length = [&] {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(session_ms * std::uniform_real_distribution<double>(0, 1)(rng)));
  };
  const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / per_second));
  const auto start = Clock::now();
  auto next_job = start, next_drop = start + session_length(), next_redispatch = start + 10s, next_scan = start + 10s;
  std::vector<Sample> samples{{0, 0, 0, 0, bench::ReadMemory(pid)}};
  long peak = samples[0].mem.rss_kib;
  int reconnects = 0;
  while (reconnects < target) {
    const auto now = Clock::now();
    if (now >= next_job) {
      ledger.DispatchNew(rng() % 20 == 0 ? "slow" : "instant");
      next_job += spacing;
    }
    if (now >= next_drop) {
      const int sessions = svc.Connections();
      svc.Drop();
      if (!svc.WaitConnected(60s, sessions + 1)) {
        std::fprintf(stderr, "reconnect_soak: no new session within a minute after %d reconnects\n", reconnects);
        break;
      }
      reconnects = svc.Connections() - 1;
      next_drop = Clock::now() + session_length();
      if (reconnects % 100 == 0) {
        ledger.TakeReports();
        samples.push_back({reconnects, Seconds(Clock::now() - start), ledger.Jobs(), ledger.Open(), {}});
        samples.back().mem = bench::ReadMemory(pid);
      }
    }
    if (now >= next_redispatch) {
      ledger.RedispatchOpen(15s);
      next_redispatch = now + 10s;
    }
    if (now >= next_scan) {
      ledger.ScanSpool();
      peak = std::max(peak, bench::ReadMemory(pid).rss_kib);
      next_scan = now + 10s;
    }
    std::this_thread::sleep_for(5ms);
  }
  const double reconnect_seconds = Seconds(Clock::now() - start);
  const bool settled = ledger.Settle(5min);
  const bench::Memory settled_mem = bench::ReadMemory(pid);
  const Mappings settled_maps = ReadMappings(pid);

  std::printf("reconnect_soak: %d reconnects in %.0f s (sessions %d), %.1f jobs a second, %zu jobs dispatched\n",
              reconnects, reconnect_seconds, svc.Connections(), per_second, ledger.Jobs());
  std::printf("  dispatched again by the service: %d; all final after settling: %s\n", ledger.Redispatches(),
              settled ? "yes" : "NO");
  std::printf("  resident memory (reconnects: s, jobs dispatched, open, RSS KiB, anonymous KiB, threads):\n");
  for (const Sample& s : samples) {
    std::printf("    %5d: %5.0f s %5zu %4zu %6ld %6ld %4ld\n", s.reconnects, s.seconds, s.jobs, s.open, s.mem.rss_kib,
                s.mem.anon_kib, s.mem.threads);
    peak = std::max(peak, s.mem.rss_kib);
  }
  // The agent keeps the last ended jobs up to its journal's bound, to answer
  // a repeated dispatch: its memory grows with them until the bound.
  const size_t kept = agent::JournalLimits{}.max_entries;
  std::vector<Sample> warm;
  for (const Sample& s : samples) {
    if (s.jobs - s.open >= kept) warm.push_back(s);
  }
  std::printf("  peak %ld KiB (samples every 100 reconnects and 10 s); after settling %ld KiB\n", peak,
              settled_mem.rss_kib);
  if (warm.size() >= 2) {
    std::printf(
        "  growth from %d reconnects on (%zu ended jobs kept): %+.0f KiB RSS and %+.0f KiB anonymous per 100 "
        "reconnects\n",
        warm.front().reconnects, kept, SlopePer100(warm, &bench::Memory::rss_kib),
        SlopePer100(warm, &bench::Memory::anon_kib));
  }
  PrintMappings("settled", settled_mem, settled_maps);

  for (int b = 1; b <= bursts && settled; ++b) {
    const bench::Memory before = bench::ReadMemory(pid);
    const Mappings before_maps = ReadMappings(pid);
    const auto burst_start = Clock::now();
    for (int i = 0; i < burst; ++i) ledger.DispatchNew("instant");
    bench::Memory top = before, most_threads = before;
    Mappings top_maps = before_maps;
    while (ledger.Open() > 0 && Clock::now() < burst_start + 5min) {
      std::this_thread::sleep_for(250ms);
      const bench::Memory m = bench::ReadMemory(pid);
      if (m.rss_kib > top.rss_kib) {
        top = m;
        top_maps = ReadMappings(pid);
      }
      if (m.threads > most_threads.threads) most_threads = m;
      ledger.TakeReports();
      // Before cupsd forgets the oldest of its 500 jobs.
      ledger.ScanSpool();
    }
    const double took = Seconds(Clock::now() - burst_start);
    std::this_thread::sleep_for(30s);
    const bench::Memory after = bench::ReadMemory(pid);
    std::printf("  burst %d: %d jobs at once, all final after %.1f s (%zu open); most threads seen %ld\n", b, burst,
                took, ledger.Open(), most_threads.threads);
    PrintMappings("before", before, before_maps);
    PrintMappings("peak", top, top_maps);
    PrintMappings("30 s on", after, ReadMappings(pid));
  }

  ledger.Settle(5min);  // at once unless a burst ran out of time
  const bench::Memory final_mem = bench::ReadMemory(pid);
  auto [cpu, tools_cpu] = bench::AgentCpuSeconds(pid);
  auto stopped = rig.agent->Stop(SIGTERM);
  const int leaks = ledger.Leaks();
  const bench::JobLedger::Outcome outcome = ledger.Count();
  outcome.Print();
  std::printf("  final resident memory %ld KiB; CPU: agent %.1f s, its tools %.1f s\n", final_mem.rss_kib, cpu,
              tools_cpu);
  std::printf("  secrets in the log and the reports: %d; agent exit status %d\n", leaks, stopped.exit_status);
  return outcome.lost == 0 && outcome.duplicates == 0 && leaks == 0 && stopped.exit_status == 0 ? 0 : 2;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::Main(argc, argv); }
