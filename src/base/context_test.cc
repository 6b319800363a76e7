#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelEndsContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err().text(), "context canceled");

  cancel_parent();
  cancel_parent();  // a second call is harmless
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 0ms);
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

TEST(Context, DeadlineEndsWithItsOwnErrorAndPropagates) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  auto start = Clock::now();
  child.Wait();
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [shorter, c1] = WithTimeout(parent, 1s);
  auto [longer, c2] = WithTimeout(parent, 2h);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
}

TEST(Context, WaitWakesAtOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
}

TEST(Context, OnCancelRunsOnceAndRunsAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto reg = ctx.OnCancel([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);

  int late = 0;
  auto reg2 = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DroppedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, RegistrationDestructorWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace qv
