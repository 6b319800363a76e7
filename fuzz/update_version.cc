// Version texts, compared as the update check compares the running version
// with the published one. The input is two texts split at the first newline.
#include <string>

#include "check.h"
#include "update/checker.h"

using qv::update::Newer;
using qv::update::ParseVersion;
using qv::update::Version;

namespace {

std::string Text(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  size_t newline = text.find('\n');
  std::string_view a = text.substr(0, newline);
  std::string_view b = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  std::optional<Version> va = ParseVersion(a);
  std::optional<Version> vb = ParseVersion(b);
  if (va) {
    FUZZ_CHECK(va->major >= 0 && va->minor >= 0 && va->patch >= 0);
    FUZZ_CHECK(ParseVersion(Text(*va)) == va);
    FUZZ_CHECK(ParseVersion("v" + Text(*va)) == va);
  }
  bool forward = Newer(a, b);
  bool backward = Newer(b, a);
  FUZZ_CHECK(!(forward && backward));
  FUZZ_CHECK(forward == (va && vb && *vb > *va));
  return 0;
}
