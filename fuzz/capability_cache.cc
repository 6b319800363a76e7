// The capability cache file as the spooler reads it at its first listing. A
// cache read from a file must encode and decode back to itself.
#include "cups/capability_cache.h"

#include <cmath>
#include <limits>

#include "check.h"

using namespace qv::cups;

namespace {

// Equal, numbers to within a few units in the last place: Boost 1.81 reads a
// number of more digits than a double holds to within an ulp or two, so such
// a number may move that far each time it is written and read.
bool Close(const qv::json::Value& a, const qv::json::Value& b) {
  // A number beyond a double's range reads as infinity, which JSON cannot
  // hold: the writer puts null in its place.
  auto infinite = [](const qv::json::Value& v) { return v.is_double() && !std::isfinite(v.get_double()); };
  if (infinite(a) || infinite(b)) return a.is_null() || b.is_null();
  if (a.is_number() && b.is_number() && (a.is_double() || b.is_double())) {
    double x = a.to_number<double>();
    double y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 8 * std::numeric_limits<double>::epsilon() * std::fabs(x);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Close(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const qv::json::Value* other = y.if_contains(kv.key());
      if (other == nullptr || !Close(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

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
    FUZZ_CHECK(Close(it->second.capabilities, queue.capabilities));
    // A queue is found again under the scope and driver it was kept with.
    FUZZ_CHECK(again.value().Find(cache.value().scope, name, queue.driver) != nullptr);
  }
  return 0;
}
