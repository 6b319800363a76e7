/*
 * Collects log records in memory under a mutex and signals a condition variable on each one, so
 * tests can count records or block until a matching one arrives. A record matches when it contains
 * every given substring, so an empty list matches every record. Eventually is a plain polling loop
 * for conditions that have no notification.
 */
#include "testing/log_capture.h"

#include <thread>

namespace qv::test {

namespace {

bool ContainsAll(const std::string& line, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (line.find(p) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

void LogCapture::Write(std::string_view record) {
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
  }
  // The notification is sent after the lock is released, so woken waiters can take mu_ at once.
  cv_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int LogCapture::Count(const std::vector<std::string>& parts) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& line : lines_) n += ContainsAll(line, parts) ? 1 : 0;
  return n;
}

bool LogCapture::WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before any wait and again after each wakeup, so a record that is
  // already present returns true at once; on timeout the result is false.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (ContainsAll(line, parts)) return true;
    }
    return false;
  });
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked at least once, even with a zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv::test
