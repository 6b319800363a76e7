// A 50 MB document over loopback: the agent's fetch and staging against
// `curl -o` of the same URL, and the agent's peak resident memory.
//
// Prints, per run: agent seconds, curl seconds, their ratio, and the peak
// resident set of this process (which holds the document once in memory).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

constexpr size_t kDocumentBytes = 50 * 1024 * 1024;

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

class SilentHost : public JobHost {
 public:
  void Report(JobHandle&, const JobReport& r) override { last = std::string(gateway::JobStatusText(r.status)); }
  const Logger& logger() const override { return logger_; }
  std::string last;

 private:
  class Null : public LogWriter {
    void Write(std::string_view) override {}
  };
  Logger logger_{std::make_shared<Null>()};
};

// The document's URL, served by a development service in a child process so
// that this process's peak memory is the agent's alone.
std::string g_url;

void StartServiceProcess() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    devservice::DevService service;
    service.Start();
    service.SetDocument("big.pdf", std::string(kDocumentBytes, 'x'));
    std::string url = service.DocumentURL("big.pdf") + "\n";
    (void)!write(fds[1], url.data(), url.size());
    pause();
    _exit(0);
  }
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  if (n > 1) g_url.assign(buf, static_cast<size_t>(n) - 1);
  close(fds[0]);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BmFetchAndStage50Mb(benchmark::State& state) {
  if (g_url.empty()) {
    state.SkipWithError("the development service did not start");
    return;
  }
  auto client = std::make_shared<api::Client>("http://127.0.0.1:1", "", "bench");
  auto host = std::make_shared<SilentHost>();
  jobs::RunnerSettings settings;
  settings.poll_period = std::chrono::milliseconds(1);
  auto runner = std::make_shared<jobs::Runner>(client, std::make_shared<InstantSpooler>(), host, settings);
  gateway::JobDispatchData job;
  job.job_id = "big";
  job.printer_system_name = "bench";
  job.content.format = "pdf";
  job.content.url = g_url;

  double agent_total = 0, curl_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    runner->RunJob(Context::Background(), std::make_shared<JobHandle>(), job);
    agent_total += Seconds(std::chrono::steady_clock::now() - start);
    if (host->last != "succeeded") state.SkipWithError(("job ended " + host->last).c_str());

    start = std::chrono::steady_clock::now();
    auto curl = test::RunProgram({"curl", "-sS", "-o", "/tmp/qv-bench-curl.out", *job.content.url});
    curl_total += Seconds(std::chrono::steady_clock::now() - start);
    if (curl.exit_status != 0) state.SkipWithError("curl failed");
  }
  std::remove("/tmp/qv-bench-curl.out");
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  double n = static_cast<double>(state.iterations());
  state.counters["agent_s"] = agent_total / n;
  state.counters["curl_s"] = curl_total / n;
  state.counters["agent_over_curl"] = agent_total / curl_total;
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BmFetchAndStage50Mb)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::StartServiceProcess();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
