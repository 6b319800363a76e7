// Starting a program that may run for long (a browser) without waiting for it.
#pragma once

#include <string>
#include <vector>

namespace qv::tray {

// Starts `argv` (its first word looked up in PATH) through a short-lived
// shell that puts it in the background and exits at once: the caller reaps
// only that shell, and the program, orphaned, is reaped by the system. The
// program gets no standard input or output, default signal handling, its own
// process group and none of this process's other descriptors. False when the
// shell could not be started.
bool SpawnDetached(const std::vector<std::string>& argv);

}  // namespace qv::tray
