// The print pipeline on a print server: a private cupsd with hundreds of PPD
// queues (see print_server.h), with the production poll period of 2 s.
//
// BmPipeline: N jobs dispatched at once to the `instant` queue; time until
// the last "succeeded" reaches the service, against a baseline that submits
// the same N documents with `lp` in a loop and waits until CUPS has no
// unfinished job.
//
// BmHeldJobs: `qvagent run` as a process with a limit of 1,024 descriptors,
// N jobs (default 2,000, QV_HELD_JOBS) dispatched to the disabled `paused`
// queue, held there for a window (QV_HELD_SECONDS, default 60): CUPS tool
// runs, CPU of the agent with its tools per minute, threads, descriptors and
// resident memory, and whether any job failed. The baseline is what each job
// polling on its own costs: one `lpstat -p` and one `lpstat -W not-completed
// -o` per job per poll period, their CPU measured here with the jobs held.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "api/config.h"
#include "cpu_time.h"
#include "cups/cups_spooler.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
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

class NullWriter : public LogWriter {
  void Write(std::string_view) override {}
};

std::string Dispatch(const std::string& id, const std::string& printer) {
  return R"({"job_id":")" + id + R"(","printer_system_name":")" + printer + R"(","title":")" + id +
         R"(","copies":1,"content":{"format":"raw","inline":true}})";
}

// How many jobs have a status report `status` so far.
int Count(const devservice::DevService& service, const std::string& status) {
  int n = 0;
  const std::string needle = "\"status\":\"" + status + "\"";
  for (const auto& m : service.Messages()) {
    if (m.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool WaitCount(const devservice::DevService& service, const std::string& status, int n, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Count(service, status) < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool QueueEmpty() {
  auto r = test::RunProgram({"lpstat", "-W", "not-completed", "-o"}, {{"LC_ALL", "C"}});
  return r.exit_status == 0 && r.out.empty();
}

// An agent with the job runner in this process, connected to a development service.
struct Rig {
  Rig() {
    service.Start();
    auto client = std::make_shared<api::Client>(service.BaseURL(), service.AddDevice("bench"), "bench");
    auto spooler = std::make_shared<cups::CupsSpooler>();
    agent = agent::Agent::Create(client, spooler,
                                 getenv("QV_BENCH_LOG") ? Logger() : Logger(std::make_shared<NullWriter>()));
    runner = std::make_shared<jobs::Runner>(client, spooler, agent);
    agent->SetJobRunner(runner->AsJobRunner());
    std::tie(ctx, stop) = WithCancel(Context::Background());
    thread = std::thread([this] { agent->Run(ctx); });
    connected = service.WaitConnected(600s);
  }
  ~Rig() {
    stop();
    thread.join();
  }

  devservice::DevService service;
  bool connected = false;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<jobs::Runner> runner;
  Context ctx;
  CancelFunc stop;
  std::thread thread;
};

void BmPipeline(benchmark::State& state) {
  PrintServer& server = PrintServer::Get();
  if (!server.Problem().empty()) return state.SkipWithError(server.Problem().c_str());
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

    Rig rig;
    if (!rig.connected) return state.SkipWithError("the agent did not connect");
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
      rig.service.SetJobContent("p" + std::to_string(i), "benchmark page " + std::to_string(i) + "\n");
      if (!rig.service.DispatchJob(Dispatch("p" + std::to_string(i), "instant"))) {
        return state.SkipWithError("dispatch failed");
      }
    }
    if (!WaitCount(rig.service, "succeeded", n, 600s)) return state.SkipWithError("not every job succeeded");
    agent_s += Seconds(Clock::now() - start);
  }
  state.counters["queues"] = server.Queues();
  state.counters["agent_s"] = agent_s / static_cast<double>(state.iterations());
  state.counters["lp_loop_s"] = lp_s / static_cast<double>(state.iterations());
  state.counters["agent_over_lp"] = agent_s / lp_s;
}
BENCHMARK(BmPipeline)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

// A process's threads, open descriptors and resident memory, from /proc.
struct Footprint {
  int threads = 0, descriptors = 0;
  double rss_mb = 0, peak_rss_mb = 0;
};
Footprint Measure(pid_t pid) {
  Footprint f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    auto value = [&] { return std::stod(line.substr(line.find(':') + 1)); };
    if (line.starts_with("Threads:")) f.threads = static_cast<int>(value());
    if (line.starts_with("VmRSS:")) f.rss_mb = value() / 1024;
    if (line.starts_with("VmHWM:")) f.peak_rss_mb = value() / 1024;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++f.descriptors;
  }
  return f;
}

// Wrappers that count every CUPS tool run in a file, one byte a run.
class ToolCounter {
 public:
  ToolCounter() {
    for (const char* tool : {"lp", "lpstat", "lpoptions", "cancel"}) {
      std::string real = cups::FindInPath(tool);
      std::ofstream(dir_ / tool) << "#!/bin/sh\nprintf . >>'" << (dir_ / "runs") << "'\nexec '" << real << "' \"$@\"\n";
      chmod((dir_ / tool).c_str(), 0755);
    }
  }
  std::string Path() const { return dir_.Path() + ":" + getenv("PATH"); }
  int64_t Runs() const {
    struct stat st {};
    return stat((dir_ / "runs").c_str(), &st) == 0 ? st.st_size : 0;
  }

 private:
  test::TempDir dir_;
};

// CPU seconds of one run of `argv` with its output thrown away.
double ToolCpuSeconds(const std::vector<std::string>& argv) {
  double before = CpuSeconds(RUSAGE_CHILDREN);
  test::RunProgram(argv, {{"LC_ALL", "C"}});
  return CpuSeconds(RUSAGE_CHILDREN) - before;
}

void BmHeldJobs(benchmark::State& state) {
  PrintServer& server = PrintServer::Get();
  if (!server.Problem().empty()) return state.SkipWithError(server.Problem().c_str());
  const int n = EnvInt("QV_HELD_JOBS", 2000);
  const auto window = std::chrono::seconds(EnvInt("QV_HELD_SECONDS", 60));
  // Jobs are dispatched in batches, each once the one before is spooled, so
  // that the held jobs are measured rather than a burst of fetches.
  const int batch = 16;
  for (auto _ : state) {
    devservice::DevService service;
    if (!service.Start().ok()) return state.SkipWithError("the development service did not start");
    test::TempDir dir, cache;
    if (!api::SaveConfig(dir / "agent.json", api::Config{service.BaseURL(), service.AddDevice("held"), "held"}).ok()) {
      return state.SkipWithError("could not write the configuration");
    }
    ToolCounter tools;
    auto env = server.AgentEnv(cache.Path());
    env["PATH"] = tools.Path();
    test::Subprocess agent(
        {"bash", "-c", "ulimit -n 1024 && exec \"$0\" run -config \"$1\"", QVAGENT_BIN, dir / "agent.json"}, env);
    if (!service.WaitConnected(600s)) return state.SkipWithError("the agent did not connect");

    Footprint peak;
    auto note_peak = [&] {
      Footprint f = Measure(agent.Pid());
      peak.threads = std::max(peak.threads, f.threads);
      peak.descriptors = std::max(peak.descriptors, f.descriptors);
    };
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string id = "h" + std::to_string(i);
      service.SetJobContent(id, "held page " + id + "\n");
      service.DispatchJob(Dispatch(id, "paused"));
      if ((i + 1) % batch == 0 || i + 1 == n) {
        auto limit = Clock::now() + 120s;
        while (Count(service, "sent") + Count(service, "failed") < i + 1 && Clock::now() < limit) {
          std::this_thread::sleep_for(20ms);
        }
        note_peak();
        if (Count(service, "failed") > 0) break;
      }
    }
    const double dispatch_s = Seconds(Clock::now() - start);
    const int sent = Count(service, "sent");
    std::this_thread::sleep_for(5s);  // the last jobs join the rounds

    const int64_t runs0 = tools.Runs();
    const double cpu0 = ProcessCpuSeconds(agent.Pid());
    Footprint held_peak;
    auto window_start = Clock::now();
    while (Clock::now() - window_start < window) {
      std::this_thread::sleep_for(1s);
      Footprint f = Measure(agent.Pid());
      held_peak.threads = std::max(held_peak.threads, f.threads);
      held_peak.descriptors = std::max(held_peak.descriptors, f.descriptors);
    }
    const double window_s = Seconds(Clock::now() - window_start);
    const double per_minute = 60.0 / window_s;
    const double runs_per_min = static_cast<double>(tools.Runs() - runs0) * per_minute;
    const double cpu_per_min = (ProcessCpuSeconds(agent.Pid()) - cpu0) * per_minute;
    const Footprint held = Measure(agent.Pid());
    const int failed = Count(service, "failed");

    // Each job polling on its own: both queries per job per 2-second period.
    const double poll_cpu_s =
        ToolCpuSeconds({"lpstat", "-p"}) + ToolCpuSeconds({"lpstat", "-W", "not-completed", "-o"});
    const double own_runs_per_min = 2.0 * 30.0 * n;
    const double own_cpu_per_min = poll_cpu_s * 30.0 * n;

    // Withdraw every job: each is cancelled in the spooler.
    auto withdraw_start = Clock::now();
    for (int i = 0; i < n; ++i) service.CancelJob("h" + std::to_string(i));
    bool emptied = false;
    while (!(emptied = QueueEmpty()) && Clock::now() - withdraw_start < 600s) std::this_thread::sleep_for(200ms);
    const double withdraw_s = Seconds(Clock::now() - withdraw_start);
    agent.Signal(SIGTERM);
    agent.Wait(60s);
    if (!emptied) test::RunProgram({"cancel", "-a"});

    state.counters["queues"] = server.Queues();
    state.counters["jobs"] = n;
    state.counters["jobs_sent"] = sent;
    state.counters["jobs_failed"] = failed;
    state.counters["dispatch_s"] = dispatch_s;
    state.counters["dispatch_peak_threads"] = peak.threads;
    state.counters["dispatch_peak_fds"] = peak.descriptors;
    state.counters["tool_runs_per_min"] = runs_per_min;
    state.counters["agent_cpu_s_per_min"] = cpu_per_min;
    state.counters["threads"] = held.threads;
    state.counters["threads_peak_held"] = held_peak.threads;
    state.counters["fds"] = held.descriptors;
    state.counters["fds_peak_held"] = held_peak.descriptors;
    state.counters["rss_mb"] = held.rss_mb;
    state.counters["peak_rss_mb"] = held.peak_rss_mb;
    state.counters["own_poll_cpu_s"] = poll_cpu_s;
    state.counters["own_runs_per_min"] = own_runs_per_min;
    state.counters["own_cpu_s_per_min"] = own_cpu_per_min;
    state.counters["runs_over_own"] = runs_per_min / own_runs_per_min;
    state.counters["cpu_over_own"] = cpu_per_min / own_cpu_per_min;
    state.counters["withdraw_all_s"] = withdraw_s;
  }
}
BENCHMARK(BmHeldJobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
