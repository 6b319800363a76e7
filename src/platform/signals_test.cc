/*
 * Checks that a signal cancels the StopSignals context without ending the process, that the
 * earlier handler comes back afterwards, and that cancelling the parent cancels it too.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, FirstSignalCancelsThenHandlersAreRestored) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    // Setting SIG_IGN first gives a known previous handler to look for after the destructor.
    // `before` is put back at the end of each round.
    sigaction(sig, &ignore, &before);
    {
      StopSignals stop(Context::Background());
      EXPECT_FALSE(stop.context().Done());
      raise(sig);
      EXPECT_TRUE(stop.context().WaitFor(5s));
      raise(sig);  // still ours while the owner shuts down: no exit
    }
    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    sigaction(sig, &before, nullptr);
  }
}

TEST(StopSignals, EndsWithItsParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  StopSignals stop(parent);
  cancel();
  EXPECT_TRUE(stop.context().Done());
}

}  // namespace
}  // namespace qv::platform
