// The print pipeline against the private cupsd, with the production poll
// period of 2 s.
//
// BmPipeline: N jobs dispatched at once to the `instant` queue; time until
// the last "succeeded" reaches the service, against a baseline that submits
// the same N documents with `lp` in a loop and waits until CUPS has no
// unfinished job.
//
// BmHeldJobs: N jobs held in the disabled `paused` queue for a measuring
// window; tool runs and CPU per minute while the jobs are tracked, with the
// status queries shared by all jobs (one spooler) and without (one spooler
// per job, as if every job ran its own lpstat).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "cpu_time.h"
#include "cups/cups_spooler.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/private_cups.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using bench::CpuSeconds;
using bench::Seconds;

class NullWriter : public LogWriter {
  void Write(std::string_view) override {}
};

// Counts every tool the spooler starts.
std::atomic<int64_t> g_tool_runs{0};
std::shared_ptr<cups::CupsSpooler> CountingCupsSpooler() {
  return std::make_shared<cups::CupsSpooler>(
      [](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
        ++g_tool_runs;
        return cups::RunCommand(ctx, name, args);
      });
}

// One CUPS spooler per job handle: status queries are shared by no one.
class PerJobSpooler : public cups::Spooler {
 public:
  Error Cancel(const Context& ctx, const std::string& h) override { return shared_->Cancel(ctx, h); }
  Result<std::vector<cups::DiscoveredPrinter>> ListPrinters(const Context& ctx) override {
    return shared_->ListPrinters(ctx);
  }
  Result<std::string> Submit(const Context& ctx, const cups::SubmitRequest& r) override {
    return shared_->Submit(ctx, r);
  }
  Result<cups::SpoolStatus> Status(const Context& ctx, const std::string& h) override {
    std::shared_ptr<cups::CupsSpooler> own;
    {
      std::lock_guard lock(mu_);
      auto& slot = per_job_[h];
      if (!slot) slot = CountingCupsSpooler();
      own = slot;
    }
    return own->Status(ctx, h);
  }

 private:
  std::shared_ptr<cups::CupsSpooler> shared_ = CountingCupsSpooler();
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<cups::CupsSpooler>> per_job_;  // guarded by mu_
};

// An agent with the job runner, connected to a development service.
struct Rig {
  explicit Rig(std::shared_ptr<cups::Spooler> spooler) {
    service.Start();
    auto client = std::make_shared<api::Client>(service.BaseURL(), service.AddDevice("bench"), "bench");
    agent = agent::Agent::Create(client, spooler,
                                 getenv("QV_BENCH_LOG") ? Logger() : Logger(std::make_shared<NullWriter>()));
    runner = std::make_shared<jobs::Runner>(client, spooler, agent);
    agent->SetJobRunner(runner->AsJobRunner());
    std::tie(ctx, stop) = WithCancel(Context::Background());
    thread = std::thread([this] { agent->Run(ctx); });
    connected = service.WaitConnected(60s);
  }
  ~Rig() {
    stop();
    thread.join();
  }

  bool Dispatch(const std::string& id, const std::string& printer) {
    service.SetJobContent(id, "benchmark page " + id + "\n");
    return service.DispatchJob(R"({"job_id":")" + id + R"(","printer_system_name":")" + printer + R"(","title":")" +
                               id + R"(","copies":1,"content":{"format":"raw","inline":true}})");
  }

  // How many job ids have a status report `status` so far.
  int Count(const std::string& status) {
    int n = 0;
    for (const auto& m : service.Messages()) {
      if (m.text.find("\"status\":\"" + status + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  bool WaitCount(const std::string& status, int n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Count(status) < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  devservice::DevService service;
  bool connected = false;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<jobs::Runner> runner;
  Context ctx;
  CancelFunc stop;
  std::thread thread;
};

bool QueueEmpty() {
  auto r = test::RunProgram({"lpstat", "-W", "not-completed", "-o"}, {{"LC_ALL", "C"}});
  return r.exit_status == 0 && r.out.empty();
}

void BmPipeline(benchmark::State& state) {
  if (!test::PrivateCups::Get().Problem().empty()) return state.SkipWithError("no private cupsd");
  const int n = static_cast<int>(state.range(0));
  test::TempDir dir;
  std::ofstream(dir / "page.txt") << "benchmark page\n";
  std::string script =
      "for i in $(seq " + std::to_string(n) + "); do lp -d instant -o raw -- " + (dir / "page.txt") +
      " >/dev/null || exit 1; done; while [ -n \"$(lpstat -W not-completed -o)\" ]; do sleep 0.05; done";

  double agent_s = 0, lp_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    test::RunProgram({"bash", "-c", script}, {{"LC_ALL", "C"}});
    lp_s += Seconds(Clock::now() - start);

    Rig rig(CountingCupsSpooler());
    start = Clock::now();
    bool sent = rig.connected;
    for (int i = 0; i < n && sent; ++i) sent = rig.Dispatch("p" + std::to_string(i), "instant");
    if (!sent || !rig.WaitCount("succeeded", n, 300s)) return state.SkipWithError("not every job succeeded");
    agent_s += Seconds(Clock::now() - start);
  }
  state.counters["agent_s"] = agent_s / static_cast<double>(state.iterations());
  state.counters["lp_loop_s"] = lp_s / static_cast<double>(state.iterations());
  state.counters["agent_over_lp"] = agent_s / lp_s;
}
BENCHMARK(BmPipeline)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

void BmHeldJobs(benchmark::State& state) {
  if (!test::PrivateCups::Get().Problem().empty()) return state.SkipWithError("no private cupsd");
  const int n = static_cast<int>(state.range(0));
  const bool shared = state.range(1) == 1;
  const auto window = 30s;
  for (auto _ : state) {
    std::shared_ptr<cups::Spooler> spooler =
        shared ? std::static_pointer_cast<cups::Spooler>(CountingCupsSpooler()) : std::make_shared<PerJobSpooler>();
    {
      Rig rig(spooler);
      if (!rig.connected) return state.SkipWithError("the agent did not connect");
      for (int i = 0; i < n; ++i) rig.Dispatch("h" + std::to_string(i), "paused");
      // Without sharing the polls of the first jobs can starve the rest; measure what got spooled.
      rig.WaitCount("sent", n, 120s);
      state.counters["jobs_spooled"] = rig.Count("sent");
      std::this_thread::sleep_for(5s);  // let the polls settle into their rhythm
      int64_t runs0 = g_tool_runs;
      double self0 = CpuSeconds(RUSAGE_SELF), kids0 = CpuSeconds(RUSAGE_CHILDREN);
      std::this_thread::sleep_for(window);
      double per_minute = 60.0 / Seconds(window);
      state.counters["tool_runs_per_min"] = static_cast<double>(g_tool_runs - runs0) * per_minute;
      state.counters["agent_cpu_s_per_min"] = (CpuSeconds(RUSAGE_SELF) - self0) * per_minute;
      state.counters["tools_cpu_s_per_min"] = (CpuSeconds(RUSAGE_CHILDREN) - kids0) * per_minute;
      // Withdraw every job, so that its tracking ends and CUPS drops it.
      for (int i = 0; i < n; ++i) rig.service.CancelJob("h" + std::to_string(i));
      for (int i = 0; i < 600 && !QueueEmpty(); ++i) std::this_thread::sleep_for(100ms);
    }
  }
}
BENCHMARK(BmHeldJobs)
    ->ArgNames({"jobs", "shared"})
    ->Args({500, 1})
    ->Args({500, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
