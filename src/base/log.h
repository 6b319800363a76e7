// Structured logging: one text line per record.
//
//   time=2026-12-16T12:30:01.123+01:00 level=INFO msg=starting version=v0.1.10
//
// A key or value that is empty or holds a blank, '=', '"' or a non-printing
// character is written quoted with backslash escapes. Records below Info are
// dropped. A Logger is a cheap value; copies and derived loggers share one
// handler, which writes each record whole, one at a time, from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key/value attribute, its value already in text form.
struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Error& err) : key(std::move(k)), value(err.ok() ? "<nil>" : err.text()) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogAttr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
};

// Where formatted records go. Write receives one whole record per call.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view record) = 0;
};

// Writes to a file descriptor (standard error by default), retrying short writes.
class FdLogWriter : public LogWriter {
 public:
  explicit FdLogWriter(int fd = 2) : fd_(fd) {}
  void Write(std::string_view record) override;

 private:
  int fd_;
};

// Writes every record to each writer in order, ignoring their failures.
class BestEffortWriter : public LogWriter {
 public:
  explicit BestEffortWriter(std::vector<std::shared_ptr<LogWriter>> writers) : writers_(std::move(writers)) {}
  void Write(std::string_view record) override;

 private:
  std::vector<std::shared_ptr<LogWriter>> writers_;
};

class Logger {
 public:
  // Logs to standard error.
  Logger();
  explicit Logger(std::shared_ptr<LogWriter> writer);

  // A logger that adds `attrs` after the message of every record.
  Logger With(std::vector<LogAttr> attrs) const;

  void Debug(std::string_view msg, std::vector<LogAttr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<LogAttr> attrs = {}) const;
  void Warn(std::string_view msg, std::vector<LogAttr> attrs = {}) const;
  void Error(std::string_view msg, std::vector<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  std::vector<LogAttr> prefix_;
};

// One record as a line, without the time and level logic of a Logger: for tests
// and for writers that need the exact format.
std::string FormatLogRecord(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& attrs);

}  // namespace qv
