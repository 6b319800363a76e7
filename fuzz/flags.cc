// The command line, as a subcommand parses it. The input is the argument
// list, arguments separated by NUL bytes; the options are those of enroll,
// run and tray together.
#include "base/flags.h"

#include <algorithm>
#include <string>
#include <vector>

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  std::vector<std::string> args;
  while (!text.empty()) {
    size_t end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }

  qv::FlagSet flags("fuzz");
  flags.String("config", "/home/u/.config/quorvane/agent.json", "path to the agent config file");
  flags.String("token", "", "single-use enrollment token (qv_enr_...)");
  flags.String("server", "https://api.quorvane.com", "Quorvane API base URL");
  flags.String("update-url", "", "where the version record is published\nchecked at start");
  flags.Bool("autostart", false, "launched at login");
  flags.Bool("v", true, "log more");

  qv::FlagSet::ParseResult result = flags.Parse(args);
  switch (result.outcome) {
    case qv::FlagSet::Outcome::kOk: {
      // What is left is the tail of the arguments.
      const std::vector<std::string>& rest = flags.Args();
      FUZZ_CHECK(rest.size() <= args.size());
      FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));
      break;
    }
    case qv::FlagSet::Outcome::kHelp:
      FUZZ_CHECK(result.message == flags.Usage());
      FUZZ_CHECK(result.ExitStatus() == 0);
      break;
    case qv::FlagSet::Outcome::kError:
      FUZZ_CHECK(result.message.ends_with(flags.Usage()));
      FUZZ_CHECK(result.ExitStatus() == 2);
      break;
  }
  return 0;
}
