// The two disabled lines at the top of the tray menu, computed from the
// agent's status snapshot. Pure functions: the tray calls them on every
// snapshot and every 30 seconds so that the age of the last job stays current.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/agent.h"

namespace qv::tray {

struct StatusTexts {
  std::string line1;  // connected or not
  std::string line2;  // printers, then job activity
};

// `device_name` is the host name the tray shows; `has_agent` is false while
// the computer is not enrolled, and then nothing else is looked at.
StatusTexts StatusLines(const agent::Status& status, std::string_view device_name, bool has_agent,
                        std::chrono::system_clock::time_point now);

// How long ago something happened: "just now" below a minute (also for a
// negative age), then whole minutes, hours or days: "5m ago", "3h ago", "2d ago".
std::string AgoText(std::chrono::nanoseconds elapsed);

}  // namespace qv::tray
