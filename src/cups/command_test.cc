/*
 * Tests RunCommand by running real children (sh, printf, echo) and checking their output, error
 * text, ExitDetail, environment, inherited descriptors, cancellation and use from many threads at
 * once. Sh wraps a script as "sh -c SCRIPT" so that each test can choose how the child behaves.
 * Tests that change the process environment or open a descriptor undo the change after the run.
 */
#include "cups/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"

namespace qv::cups {
namespace {

using std::chrono::steady_clock;

CommandOutput Sh(const Context& ctx, const std::string& script) { return RunCommand(ctx, "sh", {"-c", script}); }

TEST(Runner, CollectsBothOutputsInWriteOrder) {
  // The writes alternate between descriptors 1 and 2, and the final printf has no newline, so the
  // expected string checks both the order and that nothing is added.
  auto r = Sh(Context::Background(), "echo one; echo two >&2; echo three; printf 'four' >&2");
  EXPECT_THAT(r.err, test::IsOk());
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour");
}

TEST(Runner, PassesEachArgumentAsOneWordWithoutShell) {
  // Each element reaches printf as one argument with no shell in between: the empty string still
  // yields "[]", and "*" and "$HOME" stay literal.
  auto r = RunCommand(Context::Background(), "printf", {"[%s]", "a b", "", "*", "$HOME", "'q'", "-- x"});
  ASSERT_THAT(r.err, test::IsOk());
  EXPECT_EQ(r.output, "[a b][][*][$HOME]['q'][-- x]");
}

TEST(Runner, NonZeroExitNamesTheCallAndKeepsTheOutput) {
  auto r = Sh(Context::Background(), "echo '  first'; echo 'second  ' >&2; exit 3");
  // The output keeps its blanks, but the error's output part is trimmed at both ends: "
  // first\nsecond  \n" shows up as "first\nsecond".
  EXPECT_EQ(r.output, "  first\nsecond  \n");
  EXPECT_THAT(r.err,
              test::ErrorText("sh -c echo '  first'; echo 'second  ' >&2; exit 3: exit status 3: first\nsecond"));
  EXPECT_EQ(r.err.cause().text(), "exit status 3");
  const ExitDetail* exit = r.err.As<ExitDetail>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_status, 3);
  EXPECT_EQ(exit->signal, 0);
}

TEST(Runner, MissingProgramAndKilledChild) {
  // No slash in the name, so the message uses the PATH wording; the error ends in ": " because the
  // output is empty.
  auto missing = RunCommand(Context::Background(), "qv-no-such-tool", {"-p", "x"});
  EXPECT_THAT(missing.err,
              test::ErrorText("qv-no-such-tool -p x: exec: \"qv-no-such-tool\": executable file not found in $PATH: "));
  EXPECT_EQ(missing.output, "");
  EXPECT_EQ(missing.err.As<ExitDetail>(), nullptr);

  // With no arguments Join yields "", which leaves one blank between the name and the colon.
  auto slash = RunCommand(Context::Background(), "/nonexistent/tool", {});
  EXPECT_THAT(slash.err,
              test::ErrorText("/nonexistent/tool : fork/exec /nonexistent/tool: no such file or directory: "));

  // The shell sends SIGTERM to itself, so the status takes ExitError's signal path and
  // "Terminated" is lowered to "terminated".
  auto killed = Sh(Context::Background(), "echo bye; kill -TERM $$");
  EXPECT_THAT(killed.err, test::ErrorText("sh -c echo bye; kill -TERM $$: signal: terminated: bye"));
  ASSERT_NE(killed.err.As<ExitDetail>(), nullptr);
  EXPECT_EQ(killed.err.As<ExitDetail>()->signal, SIGTERM);
}

TEST(Runner, ToolsGetLcAllCAndTheRestOfTheEnvironment) {
  // A different LC_ALL checks that it is replaced, and grep -c printing 1 checks that no second
  // LC_ALL entry remains.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("QV_RUNNER_MARK", "kept as is", 1);
  auto r = Sh(Context::Background(), "echo \"$LC_ALL|$QV_RUNNER_MARK\"; env | grep -c '^LC_ALL='");
  unsetenv("LC_ALL");
  unsetenv("QV_RUNNER_MARK");
  EXPECT_THAT(r.err, test::IsOk());
  EXPECT_EQ(r.output, "C|kept as is\n1\n");
}

TEST(Runner, ChildSeesNoDescriptorOfTheAgent) {
  test::TempDir dir;
  std::string secret = dir / "leak-me";
  std::ofstream(secret) << "x";
  // A plain open descriptor would be inherited across exec unless the runner keeps it out of the
  // child.
  int leaky = open(secret.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // ls runs as the shell's child and lists the shell's descriptors.
  auto r = Sh(Context::Background(), "ls -l /proc/$$/fd");
  close(leaky);
  ASSERT_THAT(r.err, test::IsOk());
  std::istringstream lines(r.output);
  std::vector<std::string> fds;  // "FD TARGET"
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In an ls -l line the descriptor number is the word just before " -> ", and the target
    // follows the arrow.
    size_t fd = line.rfind(' ', arrow - 1) + 1;
    fds.push_back(line.substr(fd, arrow - fd) + " " + line.substr(arrow + 4));
  }
  // Exactly three descriptors: any extra one would be the leaked file or a pipe end.
  ASSERT_EQ(fds.size(), 3u) << r.output;
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_TRUE(fds[1].starts_with("1 pipe:")) << r.output;
  // Descriptor 2 must name the same pipe as descriptor 1.
  EXPECT_EQ(fds[2], "2" + fds[1].substr(1)) << "one pipe for both outputs";
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent).
bool Ended(pid_t pid) {
  // Polls until the process is no longer running; a zombie counts as ended.
  return test::Eventually([pid] { return !test::ProcessRunning(pid); });
}

TEST(Runner, CancelKillsTheWholeProcessGroupPromptly) {
  test::TempDir dir;
  std::string pidfile = dir / "sleep.pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  pid_t sleeper = 0;
  // The canceller waits until the shell has written the background sleep's pid, so the cancel
  // comes while both processes exist.
  std::thread canceller([&, cancel = cancel] {
    sleeper = test::WaitForPidFile(pidfile);
    cancel();
  });
  auto start = steady_clock::now();
  // The background sleep inherits the pipe, so read reaches end of file only if the whole group is
  // killed.
  auto r = Sh(ctx, "sleep 30 & echo $! > '" + pidfile + "'; echo started; wait");
  auto took = steady_clock::now() - start;
  canceller.join();
  ASSERT_GT(sleeper, 0);
  // Well short of the sleep: the background child must not hold the pipe open.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(r.output, "started\n");
  // The shell dies from SIGKILL, and the only output is what it printed before the cancel.
  EXPECT_EQ(r.err.text(), "sh -c sleep 30 & echo $! > '" + pidfile + "'; echo started; wait: signal: killed: started");
  EXPECT_TRUE(Ended(sleeper)) << "the background sleep " << sleeper << " survived";
}

TEST(Runner, DeadlineKillsAndAnEndedContextStartsNothing) {
  // The 100 ms deadline ends the context while sleep 30 is still running.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto r = Sh(ctx, "sleep 30");
  cancel();
  EXPECT_THAT(r.err, test::ErrorText("sh -c sleep 30: signal: killed: "));

  test::TempDir dir;
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  // The context is already canceled, so nothing may run: the cause is the context's error and the
  // file must not exist.
  auto never = Sh(done, "touch '" + (dir / "ran") + "'");
  EXPECT_EQ(never.err.text(), "sh -c touch '" + (dir / "ran") + "': context canceled: ");
  EXPECT_TRUE(never.err.cause().Is(ErrCanceled()));
  EXPECT_FALSE(std::ifstream(dir / "ran").good());
}

TEST(Runner, ParallelRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        std::string want = "run " + std::to_string(t) + "." + std::to_string(i);
        // Eight threads run ten echoes each, and every run must get back exactly its own text.
        auto r = RunCommand(Context::Background(), "echo", {want});
        if (!r.err.ok() || r.output != want + "\n") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qv::cups
