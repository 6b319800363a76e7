// `qvagent run` that reconnects at once: the same agent, built by the same
// code, with a back-off of tens of milliseconds instead of seconds, so that
// the reconnect soak gets a thousand sessions in minutes. Not shipped.
//
// Usage: quick_agent -config PATH
#include <chrono>
#include <cstdio>

#include "api/http.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  qv::api::InitHttp();
  qv::agent::AgentSettings settings;
  settings.initial_backoff = 20ms;
  settings.max_backoff = 80ms;
  qv::Error err = qv::cli::CmdRunWith({argv + 1, argv + argc}, std::move(settings));
  if (err.ok()) return 0;
  std::fprintf(stderr, "quick_agent: %s\n", err.text().c_str());
  return 1;
}
