// The printer sync on a print server: a private cupsd of its own with
// QV_SYNC_QUEUES queues (default 300), each with the test PPD.
//
// BmListing: one printer listing in-process. The baseline is a listing that
// probes every queue one after another with nothing kept (cold, one probe at
// a time); against it a cold listing with the default parallelism, and a warm
// one (the second listing of the same spooler). Wall time, CPU seconds of the
// process and its tools, and tool runs.
//
// BmAgent: `qvagent run` as a process against the development service: time
// from start to the first connection with an empty cache folder (cold) and
// after a restart (warm), and CPU of the agent with its tools per minute
// while idle and connected (QV_SYNC_IDLE_SECONDS, default 120), against the
// CPU of one uncached listing, which the agent spent on every sync before.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/config.h"
#include "base/strings.h"
#include "cpu_time.h"
#include "cups/cups_spooler.h"
#include "devservice/devservice.h"
#include "print_server.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using bench::CpuSeconds;
using bench::EnvInt;
using bench::PrintServer;
using bench::ProcessCpuSeconds;
using bench::Seconds;

std::atomic<int64_t> g_tool_runs{0};
cups::Runner CountingRunner() {
  return [](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    ++g_tool_runs;
    return cups::RunCommand(ctx, name, args);
  };
}

struct Listing {
  double wall_s = 0, cpu_s = 0;
  int64_t tool_runs = 0;
  size_t with_capabilities = 0;
};

Listing List(cups::CupsSpooler& spooler) {
  Listing l;
  int64_t runs = g_tool_runs;
  double cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  auto printers = spooler.ListPrinters(Context::Background());
  l.wall_s = Seconds(Clock::now() - start);
  l.cpu_s = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpu;
  l.tool_runs = g_tool_runs - runs;
  if (printers.ok()) {
    for (const auto& p : *printers) l.with_capabilities += p.capabilities ? 1 : 0;
  }
  return l;
}

void BmListing(benchmark::State& state) {
  PrintServer& server = PrintServer::Get();
  if (!server.Problem().empty()) return state.SkipWithError(server.Problem().c_str());
  for (auto _ : state) {
    test::TempDir cache;
    cups::CupsSpooler sequential(CountingRunner(), cups::SpoolerSettings{.probe_parallelism = 1});
    Listing baseline = List(sequential);
    cups::CupsSpooler spooler(CountingRunner(), cups::SpoolerSettings{.capability_cache = cache / "caps.json"});
    Listing cold = List(spooler);
    Listing warm = List(spooler);

    state.counters["queues"] = server.Queues();
    state.counters["base_s"] = baseline.wall_s;
    state.counters["base_cpu_s"] = baseline.cpu_s;
    state.counters["base_runs"] = static_cast<double>(baseline.tool_runs);
    state.counters["cold_s"] = cold.wall_s;
    state.counters["cold_cpu_s"] = cold.cpu_s;
    state.counters["warm_s"] = warm.wall_s;
    state.counters["warm_cpu_s"] = warm.cpu_s;
    state.counters["warm_runs"] = static_cast<double>(warm.tool_runs);
    state.counters["cold_over_base"] = cold.wall_s / baseline.wall_s;
    state.counters["warm_over_base"] = warm.wall_s / baseline.wall_s;
    // Every printer keeps the capabilities the baseline read.
    state.counters["warm_with_caps"] = static_cast<double>(warm.with_capabilities);
    state.counters["base_with_caps"] = static_cast<double>(baseline.with_capabilities);
  }
}
BENCHMARK(BmListing)->Iterations(1)->Unit(benchmark::kSecond);

void BmAgent(benchmark::State& state) {
  PrintServer& server = PrintServer::Get();
  if (!server.Problem().empty()) return state.SkipWithError(server.Problem().c_str());
  const auto window = std::chrono::seconds(EnvInt("QV_SYNC_IDLE_SECONDS", 120));
  for (auto _ : state) {
    // What one sync cost before anything was kept: one uncached listing.
    cups::CupsSpooler uncached(CountingRunner(), cups::SpoolerSettings{.probe_parallelism = 1});
    const double uncached_cpu_s = List(uncached).cpu_s;

    devservice::DevService service;
    if (!service.Start().ok()) return state.SkipWithError("the development service did not start");
    test::TempDir dir, cache;
    if (!api::SaveConfig(dir / "agent.json", api::Config{service.BaseURL(), service.AddDevice("sync"), "sync"}).ok()) {
      return state.SkipWithError("could not write the configuration");
    }
    const std::vector<std::string> argv = {QVAGENT_BIN, "run", "-config", dir / "agent.json"};

    auto start = Clock::now();
    auto cold = std::make_unique<test::Subprocess>(argv, server.AgentEnv(cache.Path()));
    if (!service.WaitConnected(600s)) return state.SkipWithError("the agent did not connect");
    const double cold_s = Seconds(Clock::now() - start);

    // Idle and connected: the periodic syncs and the pings.
    double agent0 = ProcessCpuSeconds(cold->Pid()), cupsd0 = ProcessCpuSeconds(server.CupsdPid());
    auto idle_start = Clock::now();
    std::this_thread::sleep_for(window);
    const double idle_s = Seconds(Clock::now() - idle_start);
    const double agent_cpu_per_min = (ProcessCpuSeconds(cold->Pid()) - agent0) * 60.0 / idle_s;
    const double cupsd_cpu_per_min = (ProcessCpuSeconds(server.CupsdPid()) - cupsd0) * 60.0 / idle_s;
    cold->Signal(SIGTERM);
    cold->Wait(30s);

    start = Clock::now();
    test::Subprocess warm(argv, server.AgentEnv(cache.Path()));
    if (!service.WaitConnected(600s, 2)) return state.SkipWithError("the restarted agent did not connect");
    const double warm_s = Seconds(Clock::now() - start);
    warm.Signal(SIGTERM);
    warm.Wait(30s);

    state.counters["queues"] = server.Queues();
    state.counters["cold_connect_s"] = cold_s;
    state.counters["warm_connect_s"] = warm_s;
    state.counters["warm_over_cold"] = warm_s / cold_s;
    state.counters["idle_window_s"] = idle_s;
    state.counters["agent_cpu_s_per_min"] = agent_cpu_per_min;
    state.counters["agent_core_pct"] = agent_cpu_per_min * 100.0 / 60.0;
    state.counters["cupsd_cpu_s_per_min"] = cupsd_cpu_per_min;
    state.counters["uncached_sync_cpu_s"] = uncached_cpu_s;
    state.counters["idle_min_over_uncached_sync"] = agent_cpu_per_min / uncached_cpu_s;
  }
}
BENCHMARK(BmAgent)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
