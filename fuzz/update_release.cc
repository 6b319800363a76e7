// The published version record, as the update check reads it from the
// publisher's answer, and the version it names.
#include "check.h"
#include "update/checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto release = qv::update::DecodeRelease(qv::fuzz::AsText(data, size));
  if (!release.ok()) return 0;
  auto version = qv::update::ParseVersion(release.value().version);
  if (version) FUZZ_CHECK(!qv::update::Newer(release.value().version, release.value().version));
  return 0;
}
