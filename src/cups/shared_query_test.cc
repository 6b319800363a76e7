/*
 * Tests SharedQuery's sharing, spacing and withdrawal rules using a runner whose runs block until
 * the test releases them. This lets a test hold a run under way while more callers arrive. Run n
 * always answers "answer n", so each caller's output shows which run served it. Each test waits
 * through Waiting until the expected callers have registered before it lets a run go, and counts
 * the runs the runner started.
 */
#include "cups/shared_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace qv::cups {
namespace {

using namespace std::chrono_literals;

// Polls until at least n callers are registered with the query. A failure shows the count seen
// last.
void WaitForWaiting(const SharedQuery& query, int n) {
  ASSERT_TRUE(test::Eventually([&] { return query.Waiting() >= n; })) << "waiting: " << query.Waiting();
}

// A runner whose runs block until released; it numbers its runs and notes
// how many were under way at once.
class GatedRunner {
 public:
  // The cancel registration wakes Run's wait when the run's context ends, so a killed run returns
  // at once instead of waiting for a Release that may never come.
  Runner AsRunner() {
    return [this](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
      Context::Registration wake = ctx.OnCancel([this] {
        MutexLock lock(mu_);
        cv_.NotifyAll();
      });
      return Run(ctx, name, args);
    };
  }
  // Lets runs up to `n` finish.
  void Release(int n) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    // Sets the highest run number allowed to finish rather than adding to a count. Release(2)
    // after Release(1) lets run 2 go, and Release(1 << 30) lets every run through.
    released_ = n;
    cv_.NotifyAll();
  }
  void WaitStarted(int n) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    while (started_ < n) cv_.Wait(mu_);
  }
  int Started() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    return started_;
  }
  int MaxActive() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    return max_active_;
  }
  Context RunContext(int run) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    // Runs are numbered from 1, so run n's context is at index n - 1. at() throws for a run that
    // has not started.
    return contexts_.at(run - 1);
  }
  Clock::time_point Start(int run) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    return starts_.at(run - 1);
  }

 private:
  CommandOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args)
      LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    // Each entry into Run gets the next number and raises the count of runs inside at once.
    // MaxActive above 1 would mean two runs overlapped.
    int n = ++started_;
    max_active_ = std::max(max_active_, ++active_);
    contexts_.push_back(ctx);
    starts_.push_back(Clock::now());
    cv_.NotifyAll();
    while (released_ < n && !ctx.Done()) cv_.Wait(mu_);
    --active_;
    CommandOutput out;
    out.output = "answer " + std::to_string(n);
    // A run whose context ended still returns its output, but with an error in the form a killed
    // tool gives.
    if (ctx.Done()) out.err = Error::New(name + " " + args[0] + ": signal: killed: ");
    return out;
  }

  Mutex mu_;
  CondVar cv_;
  int started_ GUARDED_BY(mu_) = 0;
  int active_ GUARDED_BY(mu_) = 0;
  int max_active_ GUARDED_BY(mu_) = 0;
  int released_ GUARDED_BY(mu_) = 0;
  std::vector<Context> contexts_ GUARDED_BY(mu_);
  std::vector<Clock::time_point> starts_ GUARDED_BY(mu_);
};

TEST(SharedQuery, CallersDuringARunShareTheNextOne) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  std::string first;
  // The first caller schedules run 1 at once. WaitStarted holds the test until run 1 is under way,
  // so every later caller finds it running.
  std::thread a([&] { first = query.Get(Context::Background(), runner.AsRunner()).output; });
  runner.WaitStarted(1);

  // Twenty callers arrive while run 1 is under way: run 1 may have missed
  // what they ask about, so they all wait for run 2.
  std::vector<std::string> later(20);
  std::vector<std::thread> callers;
  for (auto& out : later) {
    callers.emplace_back([&] { out = query.Get(Context::Background(), runner.AsRunner()).output; });
  }
  // 21 is the caller of run 1 plus the twenty waiting for run 2.
  WaitForWaiting(query, 21);
  EXPECT_EQ(runner.Started(), 1);
  // Lets runs 1 and 2 finish. Run 2 can start only after run 1 ends, which MaxActive 1 then
  // confirms.
  runner.Release(2);
  a.join();
  for (auto& c : callers) c.join();

  EXPECT_EQ(first, "answer 1");
  for (const auto& out : later) EXPECT_EQ(out, "answer 2");
  EXPECT_EQ(runner.Started(), 2);
  EXPECT_EQ(runner.MaxActive(), 1);
}

TEST(SharedQuery, AWithdrawnCallerLeavesAtOnceAndOthersKeepTheRun) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  std::thread x([&] { query.Get(Context::Background(), runner.AsRunner()); });
  runner.WaitStarted(1);
  // a and b both wait for run 2.
  auto [ctx, cancel] = WithCancel(Context::Background());
  CommandOutput withdrawn, kept;
  // The thread gets its own copy of the context, so cancel() below reaches a only through that
  // copy.
  std::thread a([&, ctx = ctx] { withdrawn = query.Get(ctx, runner.AsRunner()); });
  std::thread b([&] { kept = query.Get(Context::Background(), runner.AsRunner()); });
  WaitForWaiting(query, 3);
  runner.Release(1);
  x.join();
  runner.WaitStarted(2);
  // Cancelled after run 2 is under way. a leaves, but b still waits on run 2, so the run must not
  // be killed.
  cancel();
  a.join();
  EXPECT_THAT(withdrawn.err, test::ErrorText("lpstat -p: context canceled: "));
  EXPECT_TRUE(withdrawn.err.cause().Is(ErrCanceled()));
  EXPECT_FALSE(runner.RunContext(2).Done()) << "run 2 still has a caller waiting";

  runner.Release(2);
  b.join();
  EXPECT_THAT(kept.err, test::IsOk());
  EXPECT_EQ(kept.output, "answer 2");
}

TEST(SharedQuery, ARunNobodyWaitsForIsKilled) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-W", "not-completed", "-o"}, Duration::zero());
  auto [ctx, cancel] = WithCancel(Context::Background());
  CommandOutput out;
  std::thread a([&, ctx = ctx] { out = query.Get(ctx, runner.AsRunner()); });
  runner.WaitStarted(1);
  // The only waiter leaves while run 1 is under way, so nobody wants run 1 any more and the query
  // kills it.
  cancel();
  a.join();
  EXPECT_THAT(out.err, test::ErrorText("lpstat -W not-completed -o: context canceled: "));
  EXPECT_TRUE(runner.RunContext(1).Done());

  // The next caller gets a fresh run, not the killed one.
  runner.Release(2);
  // Run 2 was already released, so this Get returns as soon as run 2 is made.
  auto next = query.Get(Context::Background(), runner.AsRunner());
  EXPECT_EQ(next.output, "answer 2");
  EXPECT_THAT(next.err, test::IsOk());
}

TEST(SharedQuery, RunsKeepTheirSpacingAndLateCallersJoinAScheduledRun) {
  GatedRunner runner;
  // Every run may finish at once, so only the spacing decides when runs start.
  runner.Release(1 << 30);
  const Duration spacing = 1s;
  SharedQuery query("lpstat", {"-p"}, spacing);
  Clock::time_point before = Clock::now();
  // Run 1 sets the last start time, so run 2 is scheduled no earlier than a second later.
  EXPECT_EQ(query.Get(Context::Background(), runner.AsRunner()).output, "answer 1");

  // Run 2 may not start before a second has passed; both callers that come
  // meanwhile get it.
  std::string b, c;
  std::thread tb([&] { b = query.Get(Context::Background(), runner.AsRunner()).output; });
  // b is registered for run 2, which is scheduled but not yet started. c arrives before that start
  // time and joins run 2 instead of waiting for a run 3.
  WaitForWaiting(query, 1);
  std::thread tc([&] { c = query.Get(Context::Background(), runner.AsRunner()).output; });
  tb.join();
  tc.join();
  EXPECT_EQ(b, "answer 2");
  EXPECT_EQ(c, "answer 2");
  EXPECT_EQ(runner.Started(), 2);
  // Measured from before run 1, so the gap shows the spacing held even with callers waiting.
  EXPECT_GE(runner.Start(2) - before, spacing);
}

TEST(SharedQuery, WithdrawingFromAScheduledRunCancelsItBeforeItStarts) {
  GatedRunner runner;
  runner.Release(1 << 30);
  SharedQuery query("lpstat", {"-p"}, 1h);
  EXPECT_EQ(query.Get(Context::Background(), runner.AsRunner()).output, "answer 1");
  // Run 2 is scheduled an hour after run 1. The 50 ms deadline ends the only wait first, and the
  // withdrawn run is cancelled before it starts.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_THAT(query.Get(ctx, runner.AsRunner()).err, test::ErrorText("lpstat -p: context deadline exceeded: "));
  cancel();
  EXPECT_EQ(runner.Started(), 1);
}

TEST(SharedQuery, AnEndedContextStartsNothing) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Get checks the context before scheduling anything, so an already ended context neither starts
  // a run nor starts the worker.
  cancel();
  EXPECT_THAT(query.Get(ctx, runner.AsRunner()).err, test::ErrorText("lpstat -p: context canceled: "));
  EXPECT_EQ(runner.Started(), 0);
}

TEST(SharedQuery, ManyPollersNeverRunTwoAtOnce) {
  GatedRunner runner;
  runner.Release(1 << 30);
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  std::atomic<int> answers{0};
  std::vector<std::thread> pollers;
  // Sixteen threads each ask fifty times with no spacing. Every call must get some run's answer,
  // and no two runs may overlap.
  for (int t = 0; t < 16; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (query.Get(Context::Background(), runner.AsRunner()).output.starts_with("answer ")) ++answers;
      }
    });
  }
  for (auto& p : pollers) p.join();
  EXPECT_EQ(answers.load(), 16 * 50);
  EXPECT_EQ(runner.MaxActive(), 1);
}

}  // namespace
}  // namespace qv::cups
