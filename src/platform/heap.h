// The process heap's settings.
#pragma once

namespace qv::platform {

// Keeps the heap from growing with the number of threads that ever ran. Every
// job runs on a short thread of its own, and a C library that gives threads
// heaps of their own keeps the memory each of them freed: a long run would
// grow without a leak. One heap is plenty for a program that mostly waits.
// Leaves a limit set in the environment as it is. Call at start, before any
// other thread runs.
void LimitHeapArenas();

}  // namespace qv::platform
