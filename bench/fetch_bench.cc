// Document fetches over loopback, from a development service in a child
// process so that this process's memory and descriptors are the agent's.
//
// BmFetchAndStage50Mb: one 50 MB document fetched and staged by the runner
// against `curl -o` of the same URL in the same run: agent seconds, curl
// seconds, their ratio, this process's peak resident set and its growth over
// the run (the document streams to disk, so it should stay far below 50 MB).
//
// BmManySlowDocuments: QV_FETCH_JOBS (default 500) jobs at once, each on a
// thread of its own as the agent's registry starts them, all fetching from a
// server that waits before each answer, under the common limit of 1,024
// descriptors: jobs that failed (none should), and at the peak the open
// descriptors and the threads, besides the jobs' own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using bench::Seconds;

constexpr size_t kDocumentBytes = 50 * 1024 * 1024;
constexpr auto kSlowAnswer = 250ms;
constexpr size_t kSlowDocumentBytes = 256 * 1024;

// Accepts every submission at once, so the job's time is fetch and staging.
class InstantSpooler : public cups::Spooler {
 public:
  Error Cancel(const Context&, const std::string&) override { return {}; }
  Result<std::vector<cups::DiscoveredPrinter>> ListPrinters(const Context&) override {
    return std::vector<cups::DiscoveredPrinter>{};
  }
  Result<cups::SpoolStatus> Status(const Context&, const std::string&) override {
    return cups::SpoolStatus::kCompleted;
  }
  Result<std::string> Submit(const Context&, const cups::SubmitRequest&) override { return std::string("bench-1"); }
};

// Counts the jobs' final reports; called from every job's thread.
class CountingHost : public JobHost {
 public:
  void Report(JobHandle&, const JobReport& r) override {
    if (r.status == gateway::JobStatus::kSucceeded) succeeded.fetch_add(1);
    if (r.status == gateway::JobStatus::kFailed) failed.fetch_add(1);
  }
  void Submitting(JobHandle&) override {}
  bool Withdrawn(JobHandle&) override { return false; }
  const Logger& logger() const override { return logger_; }
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};

 private:
  class Null : public LogWriter {
    void Write(std::string_view) override {}
  };
  Logger logger_{std::make_shared<Null>()};
};

// The documents' URLs, served by the child process.
std::string g_big_url;
std::string g_slow_url;

void StartServiceProcess() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    // As many connections as the jobs may open at once, and more.
    rlimit nofile{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &nofile);
    devservice::DevService service;
    service.Start();
    service.SetDocument("big.pdf", std::string(kDocumentBytes, 'x'));
    service.ScriptRoute("/docs/slow.pdf",
                        devservice::Script{.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kSlowAnswer),
                                           .body_size = kSlowDocumentBytes});
    std::string urls = service.DocumentURL("big.pdf") + "\n" + service.DocumentURL("slow.pdf") + "\n";
    (void)!write(fds[1], urls.data(), urls.size());
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
    if (std::count(got.begin(), got.end(), '\n') == 2) break;
  }
  close(fds[0]);
  size_t nl = got.find('\n');
  if (nl == std::string::npos || got.back() != '\n') return;
  g_big_url = got.substr(0, nl);
  g_slow_url = got.substr(nl + 1, got.size() - nl - 2);
}

// A field of /proc/self/status in kB (VmRSS, VmHWM) or as a count (Threads).
long StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

long OpenDescriptors() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the listing's own
}

gateway::JobDispatchData Job(const std::string& id, const std::string& url) {
  gateway::JobDispatchData job;
  job.job_id = id;
  job.printer_system_name = "bench";
  job.content.format = "pdf";
  job.content.url = url;
  return job;
}

std::shared_ptr<jobs::Runner> MakeRunner(std::shared_ptr<JobHost> host) {
  auto client = std::make_shared<api::Client>("http://127.0.0.1:1", "", "bench");
  jobs::RunnerSettings settings;
  settings.poll_period = std::chrono::milliseconds(1);
  return std::make_shared<jobs::Runner>(client, std::make_shared<InstantSpooler>(), std::move(host), settings);
}

// Waits until `n` jobs have their final report: a spooled job's tracker
// reports it after RunJob has returned.
void WaitFinalReports(const CountingHost& host, int n) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host.succeeded.load() + host.failed.load() < n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BmFetchAndStage50Mb(benchmark::State& state) {
  if (g_big_url.empty()) {
    state.SkipWithError("the development service did not start");
    return;
  }
  auto host = std::make_shared<CountingHost>();
  auto runner = MakeRunner(host);
  const long rss_before_kb = StatusField("VmRSS");

  double agent_total = 0, curl_total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    runner->RunJob(Context::Background(), std::make_shared<JobHandle>(), Job("big", g_big_url));
    agent_total += Seconds(std::chrono::steady_clock::now() - start);
    WaitFinalReports(*host, ++runs);

    start = std::chrono::steady_clock::now();
    auto curl = test::RunProgram({"curl", "-sS", "-o", "/tmp/qv-bench-curl.out", g_big_url});
    curl_total += Seconds(std::chrono::steady_clock::now() - start);
    if (curl.exit_status != 0) state.SkipWithError("curl failed");
  }
  std::remove("/tmp/qv-bench-curl.out");
  if (host->failed.load() != 0 || host->succeeded.load() != static_cast<int>(state.iterations())) {
    state.SkipWithError("a job did not succeed");
  }
  double n = static_cast<double>(state.iterations());
  state.counters["agent_s"] = agent_total / n;
  state.counters["curl_s"] = curl_total / n;
  state.counters["agent_over_curl"] = agent_total / curl_total;
  state.counters["peak_rss_MB"] = static_cast<double>(StatusField("VmHWM")) / 1024.0;
  state.counters["rss_growth_MB"] = static_cast<double>(StatusField("VmHWM") - rss_before_kb) / 1024.0;
}
BENCHMARK(BmFetchAndStage50Mb)->Iterations(5)->Unit(benchmark::kMillisecond);

void BmManySlowDocuments(benchmark::State& state) {
  if (g_slow_url.empty()) {
    state.SkipWithError("the development service did not start");
    return;
  }
  const char* env = getenv("QV_FETCH_JOBS");
  const int jobs = env != nullptr && atoi(env) > 0 ? atoi(env) : 500;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);

  double failed = 0, peak_fds = 0, peak_threads = 0, seconds = 0;
  const long threads_before = StatusField("Threads");
  const long fds_before = OpenDescriptors();
  for (auto _ : state) {
    auto host = std::make_shared<CountingHost>();
    auto runner = MakeRunner(host);
    std::atomic<bool> done{false};
    std::atomic<long> max_fds{0}, max_threads{0};
    std::thread sampler([&] {
      while (!done.load()) {
        max_fds = std::max(max_fds.load(), OpenDescriptors());
        max_threads = std::max(max_threads.load(), StatusField("Threads"));
        std::this_thread::sleep_for(5ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::latch all_started(jobs);  // so that every job is under way at once
    for (int i = 0; i < jobs; ++i) {
      threads.emplace_back([&runner, &all_started, i] {
        all_started.arrive_and_wait();
        runner->RunJob(Context::Background(), std::make_shared<JobHandle>(), Job("j" + std::to_string(i), g_slow_url));
      });
    }
    for (auto& t : threads) t.join();
    seconds += Seconds(std::chrono::steady_clock::now() - start);
    WaitFinalReports(*host, jobs);
    done = true;
    sampler.join();
    failed += jobs - host->succeeded.load();
    peak_fds = std::max(peak_fds, static_cast<double>(max_fds.load()));
    // Less the jobs' own threads, the sampler and the main thread.
    peak_threads = std::max(peak_threads, static_cast<double>(max_threads.load() - jobs - 2));
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  double n = static_cast<double>(state.iterations());
  state.counters["jobs"] = jobs;
  state.counters["failed"] = failed / n;
  state.counters["seconds"] = seconds / n;
  state.counters["fds_peak"] = peak_fds;
  state.counters["fds_before"] = static_cast<double>(fds_before);
  state.counters["threads_peak_besides_jobs"] = peak_threads;
  state.counters["threads_before"] = static_cast<double>(threads_before);
}
BENCHMARK(BmManySlowDocuments)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::StartServiceProcess();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
