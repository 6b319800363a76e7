// Test support: a log destination whose records a test can search and wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv::test {

// Written by the logger from any thread; read by the test.
class LogCapture : public LogWriter {
 public:
  void Write(std::string_view record) override;
  std::vector<std::string> Lines() const;
  // Records that contain every one of `parts`.
  int Count(const std::vector<std::string>& parts) const;
  bool WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Polls `cond` until it holds or `limit` has passed; whether it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qv::test
