// The capability cache file as the spooler reads it at its first listing. A
// cache read from a file must encode and decode back to itself.
#include "cups/capability_cache.h"

#include "check.h"

using namespace qv::cups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cache = DecodeCache(qv::fuzz::AsText(data, size));
  if (!cache.ok()) return 0;
  std::string text = EncodeCache(cache.value());
  auto again = DecodeCache(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().scope == cache.value().scope);
  FUZZ_CHECK(again.value().queues.size() == cache.value().queues.size());
  for (const auto& [name, queue] : cache.value().queues) {
    auto it = again.value().queues.find(name);
    FUZZ_CHECK(it != again.value().queues.end());
    FUZZ_CHECK(it->second.driver == queue.driver);
    FUZZ_CHECK(it->second.capabilities == queue.capabilities);
    // A queue is found again under the scope and driver it was kept with.
    FUZZ_CHECK(again.value().Find(cache.value().scope, name, queue.driver) != nullptr);
  }
  FUZZ_CHECK(EncodeCache(again.value()) == text);
  return 0;
}
