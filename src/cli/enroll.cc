#include "cli/cli.h"

namespace qv::cli {

Error cmdEnroll(const std::vector<std::string>& args) {
  FlagSet flags("enroll");
  std::string* token = flags.String("token", "", "single-use enrollment token (" + std::string("qve_") + "...)");
  configFlag(flags);
  if (Error err = ParseFlags(flags, args)) return err;
  if (token->empty()) return Error::New("-token is required");
  return Error::New("enroll: enrollment is not available in this build yet");
}

}  // namespace qv::cli
