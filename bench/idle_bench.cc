// What an idle, connected agent costs: a real `qvagent run` connected to the
// development service, with the private cupsd's printers, left alone for a
// while (QV_IDLE_SECONDS, default 180).
//
// Prints the agent's peak resident memory and CPU share over the window, and
// the peak memory of `qvagent version` run the same way as the baseline (the
// floor of the binary itself).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/config.h"
#include "devservice/devservice.h"
#include "testing/private_cups.h"
#include "testing/subprocess.h"

extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;

// Peak resident kilobytes of a program run to its end.
long PeakKiB(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

// CPU ticks (user + system) and peak resident kilobytes of a running process.
struct Usage {
  double cpu_seconds = 0;
  long peak_kib = 0;
};
Usage Read(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  u.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) u.peak_kib = std::stol(line.substr(6));
  }
  return u;
}

void BmIdleAgent(benchmark::State& state) {
  if (!test::PrivateCups::Get().Problem().empty()) return state.SkipWithError("no private cupsd");
  const char* env_seconds = getenv("QV_IDLE_SECONDS");
  const auto window = std::chrono::seconds(env_seconds ? atoi(env_seconds) : 180);

  for (auto _ : state) {
    devservice::DevService service;
    service.Start();
    test::TempDir dir;
    api::SaveConfig(dir / "agent.json", api::Config{service.BaseURL(), service.AddDevice("dev_idle"), "dev_idle"});
    test::Subprocess agent({QVAGENT_BIN, "run", "-config", dir / "agent.json"});
    if (!service.WaitConnected(30s)) return state.SkipWithError("the agent did not connect");
    std::this_thread::sleep_for(2s);  // past the start-up work

    Usage before = Read(agent.Pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    Usage after = Read(agent.Pid());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    size_t pings = 0;
    for (const auto& m : service.Messages()) pings += m.text.find("\"type\":\"ping\"") != std::string::npos;
    agent.Signal(SIGTERM);
    auto finished = agent.Wait(10s);

    long baseline_kib = PeakKiB({QVAGENT_BIN, "version"});
    state.counters["window_s"] = elapsed;
    state.counters["agent_peak_rss_MB"] = static_cast<double>(after.peak_kib) / 1024.0;
    state.counters["version_peak_rss_MB"] = static_cast<double>(baseline_kib) / 1024.0;
    state.counters["rss_over_version"] = static_cast<double>(after.peak_kib) / static_cast<double>(baseline_kib);
    state.counters["agent_cpu_pct"] = 100.0 * (after.cpu_seconds - before.cpu_seconds) / elapsed;
    state.counters["pings"] = static_cast<double>(pings);
    state.counters["exit_status"] = finished.exit_status;
  }
}
BENCHMARK(BmIdleAgent)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
