/*
 * Runs an external program with posix_spawnp and collects everything it writes to standard output
 * and standard error into one string. RunCommand opens a pipe and makes its write end the child's
 * descriptors 1 and 2, with /dev/null as descriptor 0. It builds the environment with
 * ToolEnvironment, then reads the pipe until end of file and reaps the child. SpawnSetup and Fd
 * tie the spawn objects and pipe descriptors to scope, so every early return releases them.
 * StartError and ExitError turn a spawn failure or a failing wait status into the cause that the
 * fail lambda wraps with the call, its arguments and its trimmed output.
 */
#include "cups/command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"
#include "platform/spawn.h"

// The process's own environment, read directly so the child inherits it with only LC_ALL changed.
extern char** environ;

namespace qv::cups {

namespace {

// The agent's environment with LC_ALL=C in place of any LC_ALL it had.
std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Every existing LC_ALL entry is dropped before one is appended, so the child sees exactly
    // one: an environment holding LC_ALL=de_DE.UTF-8 ends up with only LC_ALL=C.
    if (std::string_view(*e).starts_with("LC_ALL=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

Error StartError(const std::string& name, int errnum) {
  // A name without a slash is looked up along PATH, so ENOENT means no directory held it; a name
  // such as /nonexistent/tool gets the path error instead.
  if (errnum == ENOENT && name.find('/') == std::string::npos) {
    return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
  }
  return PathError("fork/exec", name, errnum);
}

// Any status that is not a normal exit is read as death by a signal: exit 3 gives "exit status 3"
// with exit_status 3 and signal 0, while SIGKILL gives "signal: killed" with exit_status left at
// -1.
Error ExitError(int status) {
  auto detail = std::make_shared<ExitDetail>();
  if (WIFEXITED(status)) {
    detail->exit_status = WEXITSTATUS(status);
    return Error::WithDetail("exit status " + std::to_string(detail->exit_status), detail);
  }
  detail->signal = WTERMSIG(status);
  const char* desc = strsignal(detail->signal);
  // strsignal may return null, and that case falls back to the number; the first letter is then
  // lowered, so "Killed" becomes "killed".
  std::string text = desc ? desc : "signal " + std::to_string(detail->signal);
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return Error::WithDetail("signal: " + text, detail);
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Resetting to -1 makes a later Close or the destructor a no-op, which lets write_end be closed
  // early without being closed twice.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd = -1;
};

}  // namespace

CommandOutput RunCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandOutput result;
  // Builds the error from result.output as read so far and returns the whole result, so the caller
  // keeps whatever the child printed before failing.
  auto fail = [&](const Error& cause) {
    result.err = Error::WithCause(
        name + " " + Join(args, " ") + ": " + cause.text() + ": " + std::string(TrimWhitespace(result.output)), cause);
    return result;
  };
  // A context that has already ended starts no child at all.
  if (ctx.Done()) return fail(ctx.Err());

  Fd read_end, write_end;
  {
    int fds[2];
    // e is an error number returned directly rather than through errno, so it goes straight to
    // strerror.
    if (int e = platform::CloseOnExecPipe(fds); e != 0) return fail(Error::New(std::string("pipe: ") + strerror(e)));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
  }

  SpawnSetup setup;
  // A child that tries to read input gets end of file at once instead of waiting.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors 1 and 2 share one pipe, which is why output interleaves both streams in the order
  // they were written.
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 2);
  platform::SetChildDefaults(&setup.attr, &setup.actions);

  // The environment and arguments are copied into owned strings because posix_spawnp takes arrays
  // of char*, and these vectors must outlive the call; each array ends in nullptr.
  std::vector<std::string> env = ToolEnvironment();
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = name;
  argv.push_back(prog.data());
  std::vector<std::string> words(args.begin(), args.end());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number rather than setting errno, so rc is passed on as it is.
  if (int rc = posix_spawnp(&pid, prog.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()); rc != 0) {
    return fail(StartError(name, rc));
  }
  // Without this the parent itself would hold a writer open, and read would never return 0.
  write_end.Close();

  int status = 0;
  {
    // Until the child is reaped its pid, and so its group id, cannot be reused.
    Context::Registration kill_on_cancel = ctx.OnCancel([pid] { kill(-pid, SIGKILL); });
    char buf[4096];
    for (;;) {
      // read returns 0 only once every writer is closed, including any background process of the
      // tool that inherited the pipe; EINTR retries, and any other error stops reading.
      ssize_t n = read(read_end.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    siginfo_t info;
    // WNOWAIT waits for the exit but leaves the child unreaped while kill_on_cancel can still send
    // kill(-pid), which signals the process group whose id is pid.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  // Reaping happens only after the cancel registration has gone out of scope.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success is only a normal exit with status 0; every other outcome goes through ExitError.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  return fail(ExitError(status));
}

}  // namespace qv::cups
