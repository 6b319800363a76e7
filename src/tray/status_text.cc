/*
 * Turns an agent status snapshot into the two menu lines and formats ages. For example, connected
 * as "m" with 4 printers and 1 active job gives the lines "Connected as m" and "4 printers ·
 * printing 1 job".
 */
#include "tray/status_text.h"

namespace qv::tray {

StatusTexts StatusLines(const agent::Status& status, std::string_view device_name, bool has_agent,
                        std::chrono::system_clock::time_point now) {
  // Returned before the status is read, so a stale snapshot cannot show.
  if (!has_agent) return {"Not enrolled", "Use \u201cEnroll this device\u2026\u201d below"};

  StatusTexts texts;
  texts.line1 = status.connected ? "Connected as " + std::string(device_name) : "Disconnected \u2014 reconnecting";

  // Only exactly 1 is singular, so 0 gives "0 printers".
  std::string printers = status.printers == 1 ? "1 printer" : std::to_string(status.printers) + " printers";
  std::string jobs;
  if (status.active_jobs == 1) {
    jobs = "printing 1 job";
  } else if (status.active_jobs > 1) {
    jobs = "printing " + std::to_string(status.active_jobs) + " jobs";
  } else if (status.last_job == std::chrono::system_clock::time_point{}) {
    jobs = "no jobs yet";
  } else {
    // A last job 3 hours before now gives "last job 3h ago".
    jobs = "last job " + AgoText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - status.last_job));
  }
  texts.line2 = printers + " \u00b7 " + jobs;
  return texts;
}

std::string AgoText(std::chrono::nanoseconds elapsed) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (elapsed < minutes(1)) return "just now";
  if (elapsed < hours(1)) return std::to_string(std::chrono::duration_cast<minutes>(elapsed).count()) + "m ago";
  if (elapsed < hours(24)) return std::to_string(std::chrono::duration_cast<hours>(elapsed).count()) + "h ago";
  // Dividing two durations yields a plain count: 50 hours gives 2, so "2d ago".
  return std::to_string(elapsed / hours(24)) + "d ago";
}

}  // namespace qv::tray
