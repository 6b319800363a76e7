// qv-devservice: the development service as a program, for the demo and for
// trying the agent by hand. Prints "listening on URL" (the server URL to
// enroll with) as its first line and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "devservice/control.h"
#include "devservice/devservice.h"

namespace {
int stop_pipe[2];
}  // namespace

int main(int argc, char** argv) {
  qv::FlagSet flags("qv-devservice");
  const std::string* port = flags.String("port", "0", "TCP port on 127.0.0.1 (0: a free one)");
  const std::string* base_path = flags.String("base-path", "", "path prefix of every route, e.g. /api");
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != qv::FlagSet::Outcome::kOk) {
    std::fputs(parsed.message.c_str(), parsed.outcome == qv::FlagSet::Outcome::kHelp ? stdout : stderr);
    return parsed.ExitStatus();
  }
  qv::devservice::Options options;
  options.base_path = *base_path;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), options.port);
  if (ec != std::errc() || end != port->data() + port->size() || !flags.Args().empty()) {
    std::fprintf(stderr, "invalid value \"%s\" for flag -port\n%s", port->c_str(), flags.Usage().c_str());
    return 2;
  }

  // The stop signals wake the main thread through a pipe; a handler works
  // whichever thread the signal lands on.
  if (pipe(stop_pipe) != 0) {
    std::perror("qv-devservice: pipe");
    return 1;
  }
  struct sigaction on_stop = {};
  on_stop.sa_handler = [](int) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(stop_pipe[1], &b, 1);
  };
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qv::devservice::DevService service(options);
  if (qv::Error error = service.Start(); !error.ok()) {
    std::fprintf(stderr, "qv-devservice: %s\n", error.text().c_str());
    return 1;
  }
  qv::devservice::InstallControlAPI(service);
  std::printf("listening on %s\n", service.BaseURL().c_str());
  std::fflush(stdout);

  char b;
  while (read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  service.Stop();
  return 0;
}
