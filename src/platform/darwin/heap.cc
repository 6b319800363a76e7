#include "platform/heap.h"

namespace qv::platform {

// The system's allocator returns what threads free to shared zones already.
void LimitHeapArenas() {}

}  // namespace qv::platform
