/*
 * Turns SIGINT or SIGTERM into a cancel through a self-pipe. The handler writes 's' into the pipe,
 * and a watcher thread blocks on the read end and cancels. The destructor restores the old
 * handlers, then writes 'q' so the watcher returns without cancelling, joins it and closes the
 * pipe.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qv::platform {

namespace {

// A global because a handler gets no object; -1 means no instance is listening.
std::atomic<int> g_write_fd{-1};
struct sigaction g_old_int, g_old_term;

void OnSignal(int) {
  // errno is saved and restored because write may change it under the interrupted code.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char b = 's';
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(const Context& parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  if (pipe(pipe_) != 0) {  // no signal hooks then; the context still works
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  for (int fd : pipe_) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  g_write_fd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  watcher_ = std::thread([this] {
    pollfd p{pipe_[0], POLLIN, 0};
    for (;;) {
      int n = poll(&p, 1, -1);  // the read end is non-blocking; wait here instead
      if (n < 0 && errno == EINTR) continue;
      char b = 0;
      // Only 's' cancels; 'q' from the destructor, or a failed read, just ends the watcher.
      if (n > 0 && read(pipe_[0], &b, 1) == 1 && b == 's') cancel_();
      return;  // a signal, the owner's stop byte, or a broken pipe
    }
  });
}

StopSignals::~StopSignals() {
  if (pipe_[0] < 0) return;
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  // Cleared before the stop byte, so a late signal no longer writes into a pipe about to close.
  g_write_fd = -1;
  char b = 'q';
  (void)!write(pipe_[1], &b, 1);
  watcher_.join();
  close(pipe_[0]);
  close(pipe_[1]);
  cancel_();
}

}  // namespace qv::platform
