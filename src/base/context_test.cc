/*
 * Exercises Context end to end: cancellation flows from a context to its descendants but never up,
 * deadlines end contexts with their own error and children keep the earlier one, waits wake on
 * cancellation, and OnCancel registrations run once and stop running when destroyed. Each test
 * builds its own tree from Background, so none shares state with another.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "testing/matchers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_THAT(bg.Err(), test::IsOk());
  // Background has no state, so WaitFor just sleeps the full 5ms and reports false.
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
  // Cancel returns at once when an error is already set, so the second call changes nothing.
  cancel_parent();  // a second call is harmless
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  // A 0ms timeout makes WithDeadline see the deadline as passed and cancel on the spot, without
  // the timer thread.
  auto [parent, cancel] = WithTimeout(Context::Background(), 0ms);
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  // The child's link registers on a token that has already stopped, so it runs at once and copies
  // the parent's deadline error, not ErrCanceled.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

TEST(Context, DeadlineEndsWithItsOwnErrorAndPropagates) {
  // The clock starts before the deadline is set, so the wait can only be
  // longer than the timeout, however busy the machine.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  child.Wait();
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [shorter, c1] = WithTimeout(parent, 1s);
  auto [longer, c2] = WithTimeout(parent, 2h);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // A 2h child under a 1h parent goes through WithCancel, which copies the parent's deadline,
  // hence equal.
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
}

TEST(Context, WaitWakesAtOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    // Gives the wait below time to block; the verdict does not depend on it.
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
  // The registration must stay alive; dropping it would unregister the callback before cancel
  // runs.
  auto reg = ctx.OnCancel([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);

  int late = 0;
  // On an ended context the callback runs inside OnCancel on this thread, so `late` is already 1
  // here.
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
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    started.count_down();
    // Long enough that a destructor that did not wait would see it unfinished.
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  started.wait();
  // Destroying the stop_callback while another thread runs it blocks until the callback returns,
  // so `finished` must be true.
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ACallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<Context::Registration> reg;
  bool ran = false;
  reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    ran = true;
    // Destroying a stop_callback from inside its own callback does not wait for itself, so this
    // neither deadlocks nor runs again.
    reg.reset();
  }));
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reg, nullptr);
}

}  // namespace
}  // namespace qv
