#include "platform/heap.h"

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qv::platform {

void LimitHeapArenas() {
#ifdef __GLIBC__
  // glibc makes up to eight arenas per core as threads contend for the heap.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace qv::platform
