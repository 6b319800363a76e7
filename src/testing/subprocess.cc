/*
 * Runs a child process with posix_spawn. The child gets a merged environment, stdin from
 * /dev/null, and stdout and stderr in temporary files that can be read at any time. Wait polls for
 * exit, kills the child at the deadline and reaps it; the destructor kills and reaps a child that
 * was never waited on, then deletes the files. The free functions poll pid files, probe /proc and
 * search $PATH.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/spawn.h"
#include "testing/log_capture.h"

extern char** environ;

namespace qv::test {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempName(const char* tag) {
  char tmpl[64];
  snprintf(tmpl, sizeof tmpl, "/tmp/qvtest-%s-XXXXXX", tag);
  // mkstemp creates the file, which is closed at once; only its name is kept for the child's
  // redirections.
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env)
    : out_path_(TempName("out")), err_path_(TempName("err")) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Entries without '=' are skipped; the map also removes duplicate names.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers point into env_strings and argv, which stay alive until the spawn has finished.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_CREAT is not needed because TempName has already created both files; O_TRUNC starts them
  // empty.
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  // Only the standard streams: a daemon the child starts (a cupsd) must not
  // keep the test's sockets open, or a closed session stays up for its peer.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  platform::CloseOtherDescriptors(&flags, &fa);
  posix_spawnattr_setflags(&attr, flags);
  // When the spawn fails pid_ is -1, so Wait returns the default Finished (exit_status -1) and the
  // destructor sends no signal.
  if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

Subprocess::~Subprocess() {
  // Once the child is reaped its pid may belong to another process, so it is signalled only while
  // unreaped; Signal follows the same rule.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void Subprocess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::string Subprocess::Out() const { return Slurp(out_path_); }
std::string Subprocess::Err() const { return Slurp(err_path_); }

bool Subprocess::WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The whole stderr file is read again every 20 ms.
  while (std::chrono::steady_clock::now() < end) {
    if (Err().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Finished Subprocess::Wait(std::chrono::milliseconds limit) {
  Finished f;
  if (pid_ <= 0) return f;
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG makes this a poll every 5 ms.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      // The child is killed at the deadline, so the result reports signal SIGKILL with exit_status
      // still -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  if (WIFEXITED(status)) f.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  // The files are read after the child exits, so they hold everything it wrote.
  f.out = Out();
  f.err = Err();
  return f;
}

Finished RunProgram(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env) {
  Subprocess p(std::move(argv), std::move(env));
  // Uses Wait's default limit of 60 seconds.
  return p.Wait();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qvtest-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw, so cleanup failures go unnoticed.
  std::filesystem::remove_all(path_, ec);
}

pid_t WaitForPidFile(const std::string& path, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  Eventually(
      [&] {
        std::ifstream in(path);
        std::string line;
        // getline stops at the end of the file when the line has no newline yet.
        if (!std::getline(in, line) || in.eof()) return false;
        // A line that atoi cannot parse gives 0, so polling continues.
        pid = static_cast<pid_t>(std::atoi(line.c_str()));
        return pid > 0;
      },
      limit);
  return pid;
}

bool ProcessRunning(pid_t pid) {
  // Signal 0 only checks that the pid exists and may be signalled.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold any byte.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

std::string FindOnPath(const std::string& name) {
  std::istringstream dirs(getenv("PATH") != nullptr ? getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string path = dir + "/" + name;
    // Empty PATH entries are skipped so they cannot become "/name".
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

}  // namespace qv::test
