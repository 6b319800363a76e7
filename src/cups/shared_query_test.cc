#include "cups/shared_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::cups {
namespace {

using namespace std::chrono_literals;

void WaitForWaiting(const SharedQuery& query, int n) {
  while (query.Waiting() < n) std::this_thread::sleep_for(1ms);
}

// A runner whose runs block until released; it numbers its runs and notes
// how many were under way at once.
class GatedRunner {
 public:
  Runner AsRunner() {
    return [this](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
      Context::Registration wake = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      int n = ++started_;
      max_active_ = std::max(max_active_, ++active_);
      contexts_.push_back(ctx);
      starts_.push_back(Clock::now());
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ >= n || ctx.Done(); });
      --active_;
      CommandOutput out;
      out.output = "answer " + std::to_string(n);
      if (ctx.Done()) out.err = Error::New(name + " " + args[0] + ": signal: killed: ");
      lock.unlock();
      return out;
    };
  }
  // Lets runs up to `n` finish.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  Context RunContext(int run) {
    std::lock_guard lock(mu_);
    return contexts_.at(run - 1);
  }
  Clock::time_point Start(int run) {
    std::lock_guard lock(mu_);
    return starts_.at(run - 1);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;                        // guarded by mu_
  int active_ = 0;                         // guarded by mu_
  int max_active_ = 0;                     // guarded by mu_
  int released_ = 0;                       // guarded by mu_
  std::vector<Context> contexts_;          // guarded by mu_
  std::vector<Clock::time_point> starts_;  // guarded by mu_
};

TEST(SharedQuery, CallersDuringARunShareTheNextOne) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  std::string first;
  std::thread a([&] { first = query.Get(Context::Background(), runner.AsRunner()).output; });
  runner.WaitStarted(1);

  // Twenty callers arrive while run 1 is under way: run 1 may have missed
  // what they ask about, so they all wait for run 2.
  std::vector<std::string> later(20);
  std::vector<std::thread> callers;
  for (auto& out : later) {
    callers.emplace_back([&] { out = query.Get(Context::Background(), runner.AsRunner()).output; });
  }
  WaitForWaiting(query, 21);
  EXPECT_EQ(runner.Started(), 1);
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
  std::thread a([&, ctx = ctx] { withdrawn = query.Get(ctx, runner.AsRunner()); });
  std::thread b([&] { kept = query.Get(Context::Background(), runner.AsRunner()); });
  WaitForWaiting(query, 3);
  runner.Release(1);
  x.join();
  runner.WaitStarted(2);
  cancel();
  a.join();
  EXPECT_EQ(withdrawn.err.text(), "lpstat -p: context canceled: ");
  EXPECT_TRUE(withdrawn.err.cause().Is(ErrCanceled()));
  EXPECT_FALSE(runner.RunContext(2).Done()) << "run 2 still has a caller waiting";

  runner.Release(2);
  b.join();
  EXPECT_TRUE(kept.err.ok()) << kept.err.text();
  EXPECT_EQ(kept.output, "answer 2");
}

TEST(SharedQuery, ARunNobodyWaitsForIsKilled) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-W", "not-completed", "-o"}, Duration::zero());
  auto [ctx, cancel] = WithCancel(Context::Background());
  CommandOutput out;
  std::thread a([&, ctx = ctx] { out = query.Get(ctx, runner.AsRunner()); });
  runner.WaitStarted(1);
  cancel();
  a.join();
  EXPECT_EQ(out.err.text(), "lpstat -W not-completed -o: context canceled: ");
  EXPECT_TRUE(runner.RunContext(1).Done());

  // The next caller gets a fresh run, not the killed one.
  runner.Release(2);
  auto next = query.Get(Context::Background(), runner.AsRunner());
  EXPECT_EQ(next.output, "answer 2");
  EXPECT_TRUE(next.err.ok());
}

TEST(SharedQuery, RunsKeepTheirSpacingAndLateCallersJoinAScheduledRun) {
  GatedRunner runner;
  runner.Release(1 << 30);
  const Duration spacing = 1s;
  SharedQuery query("lpstat", {"-p"}, spacing);
  Clock::time_point before = Clock::now();
  EXPECT_EQ(query.Get(Context::Background(), runner.AsRunner()).output, "answer 1");

  // Run 2 may not start before a second has passed; both callers that come
  // meanwhile get it.
  std::string b, c;
  std::thread tb([&] { b = query.Get(Context::Background(), runner.AsRunner()).output; });
  WaitForWaiting(query, 1);
  std::thread tc([&] { c = query.Get(Context::Background(), runner.AsRunner()).output; });
  tb.join();
  tc.join();
  EXPECT_EQ(b, "answer 2");
  EXPECT_EQ(c, "answer 2");
  EXPECT_EQ(runner.Started(), 2);
  EXPECT_GE(runner.Start(2) - before, spacing);
}

TEST(SharedQuery, WithdrawingFromAScheduledRunCancelsItBeforeItStarts) {
  GatedRunner runner;
  runner.Release(1 << 30);
  SharedQuery query("lpstat", {"-p"}, 1h);
  EXPECT_EQ(query.Get(Context::Background(), runner.AsRunner()).output, "answer 1");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(query.Get(ctx, runner.AsRunner()).err.text(), "lpstat -p: context deadline exceeded: ");
  cancel();
  EXPECT_EQ(runner.Started(), 1);
}

TEST(SharedQuery, AnEndedContextStartsNothing) {
  GatedRunner runner;
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(query.Get(ctx, runner.AsRunner()).err.text(), "lpstat -p: context canceled: ");
  EXPECT_EQ(runner.Started(), 0);
}

TEST(SharedQuery, ManyPollersNeverRunTwoAtOnce) {
  GatedRunner runner;
  runner.Release(1 << 30);
  SharedQuery query("lpstat", {"-p"}, Duration::zero());
  std::atomic<int> answers{0};
  std::vector<std::thread> pollers;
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
