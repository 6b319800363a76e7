
/*
 * Turns the process arguments into one subcommand call and that call's result into an exit status.
 * Main drops the program name and decides whether a start with no words counts as a bundle launch;
 * Dispatch picks run, tray, enroll or version. A returned error is printed once with a "qvagent:"
 * prefix and gives status 1, except an error carrying an ExitRequest from ParseFlags, whose status
 * is returned silently because the parser has already printed its message.
 */
#include <iostream>

#include "api/config.h"
#include "api/http.h"
#include "base/build_info.h"
#include "cli/cli.h"
#include "platform/paths.h"
#include "platform/process_info.h"

namespace qv::cli {

namespace {

// Carried by the error that ParseFlags returns when the process should end
// with the option parser's own status.
struct ExitRequest : ErrorDetail {
  explicit ExitRequest(int s) : status(s) {}
  int status;
};

}  // namespace

#ifndef QV_HAVE_TRAY
Error CmdTray(const std::vector<std::string>&) {
  return Error::New("tray: desktop mode is not available in this build; use 'qvagent run'");
}
#endif

std::string UsageText() {
  // Built at run time so the token example uses kEnrollTokenPrefix; the descriptions start at
  // column 34, which the tests check against a fixed copy.
  return "usage:\n"
         "  qvagent enroll -token " +
         std::string(kEnrollTokenPrefix) +
         "...   enroll this machine (token from POST /v1/enrollment_tokens)\n"
         "  qvagent run                     connect and serve print jobs\n"
#ifdef QV_HAVE_TRAY
         "  qvagent tray                    desktop mode: agent loop + tray icon (Windows/macOS)\n"
#endif
         "  qvagent version\n";
}

std::string* ConfigFlag(FlagSet& flags) {
  auto path = api::DefaultConfigPath();
  // When no default path resolves the option defaults to empty; run then fails to open "", and
  // enroll refuses with its own message.
  return flags.String("config", path.ok() ? path.value() : "", "path to the agent config file");
}

Error ParseFlags(FlagSet& flags, const std::vector<std::string>& args) {
  auto r = flags.Parse(args);
  if (r.outcome == FlagSet::Outcome::kOk) return {};
  std::cerr << r.message << std::flush;
  // The message text is empty because the dispatcher only reads the ExitRequest detail and prints
  // nothing for it.
  return Error::WithDetail("", std::make_shared<ExitRequest>(r.ExitStatus()));
}

int Dispatch(std::vector<std::string> args, bool bundle_launch) {
  if (args.empty()) {
    // Only a bundle launch with no words starts desktop mode; from a terminal an empty command
    // line is a usage error.
    if (!bundle_launch) {
      std::cerr << UsageText();
      return 2;
    }
    args.push_back("tray");
  }
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  Error err;
  if (cmd == "run") {
    err = CmdRun(rest);
  } else if (cmd == "tray") {
    err = CmdTray(rest);
  } else if (cmd == "enroll") {
    err = CmdEnroll(rest);
  } else if (cmd == "version") {
    std::cout << "qvagent " << kVersion << "\n";
  } else {
    std::cerr << UsageText();
    return 2;
  }
  if (err.ok()) return 0;
  if (const auto* exit = err.As<ExitRequest>()) return exit->status;
  std::cerr << "qvagent: " << err.text() << "\n";
  return 1;
}

int Main(int argc, char** argv) {
  api::InitHttp();
  // argv[0] is skipped only when argc is above 0, so argc 0 yields an empty word list instead of
  // reading past argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool bundle = args.empty() && platform::IsBundleLaunch(platform::ExecutablePath(), platform::WorkingDir());
  int status = Dispatch(std::move(args), bundle);
  // Flushed before the status goes back to main so buffered output such as the version line is
  // written.
  std::cout.flush();
  return status;
}

}  // namespace qv::cli
