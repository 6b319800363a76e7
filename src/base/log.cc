/*
 * Formats a level, a message and key/value attributes as one text line and hands it to a writer.
 * FormatLogRecord quotes a part only when NeedsQuoting finds something that would make the line
 * ambiguous. A Logger holds a shared Handler and a list of prefix attributes. Each call merges the
 * prefix and call attributes, formats the line and writes it under the handler's mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qv {

namespace {

// ASCII bytes are checked directly and anything else is decoded, so invalid UTF-8 or a
// non-printing character forces quoting. An empty text is quoted so that it still shows as "".
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c != '\\' && (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F)) return true;
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = utf8::Decode(s);
    if (r == utf8::kReplacementChar || !utf8::IsPrint(r)) return true;
    s.remove_prefix(size);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// RFC 3339 local time with milliseconds: 2026-12-16T12:30:01.123+01:00 (Z at UTC).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so before the epoch the remainder is negative: -1 ms gives
  // secs 0 and millis -1, corrected here to secs -1 and millis 999.
  if (millis < 0) millis += 1000, --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  snprintf(buf, sizeof buf, ".%03d", millis);
  out += buf;
  // tm_gmtoff counts seconds east of UTC, so 19800 becomes 330 minutes and prints as +05:30. A
  // zero offset at that moment prints Z, whatever the zone is.
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
    out += buf;
  }
}

}  // namespace

std::string FormatLogRecord(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& attrs) {
  std::string line = "time=";
  AppendTime(line, t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const auto& attr : attrs) {
    line += ' ';
    AppendText(line, attr.key);
    line += '=';
    AppendText(line, attr.value);
  }
  line += '\n';
  return line;
}

// After a short write the rest is sent again, and EINTR is retried; any other error or a zero-byte
// write drops what remains.
void FdLogWriter::Write(std::string_view record) {
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    record.remove_prefix(static_cast<size_t>(n));
  }
}

void BestEffortWriter::Write(std::string_view record) {
  for (const auto& w : writers_) w->Write(record);
}

// Shared by a logger and everything derived from it; called from any thread.
class Logger::Handler {
 public:
  explicit Handler(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}

  // Holding mu_ for the whole writer call keeps records from interleaving, even with a writer that
  // is not synchronized itself.
  void Write(std::string_view record) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    writer_->Write(record);
  }

 private:
  Mutex mu_;
  // Written one record at a time, so records never interleave.
  const std::shared_ptr<LogWriter> writer_;
};

Logger::Logger() : Logger(std::make_shared<FdLogWriter>(2)) {}

Logger::Logger(std::shared_ptr<LogWriter> writer) : handler_(std::make_shared<Handler>(std::move(writer))) {}

Logger Logger::With(std::vector<LogAttr> attrs) const {
  // The copy shares handler_, so derived loggers write through the same mutex and writer; only
  // prefix_ grows.
  Logger derived = *this;
  for (auto& a : attrs) derived.prefix_.push_back(std::move(a));
  return derived;
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  // Debug (-4) is below Info (0), so it is dropped before any formatting.
  if (level < LogLevel::kInfo) return;
  // Prefix attributes come first, so derived attributes precede the call's own.
  std::vector<LogAttr> all = prefix_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  handler_->Write(FormatLogRecord(std::chrono::system_clock::now(), level, msg, all));
}

void Logger::Debug(std::string_view msg, std::vector<LogAttr> attrs) const { Log(LogLevel::kDebug, msg, attrs); }
void Logger::Info(std::string_view msg, std::vector<LogAttr> attrs) const { Log(LogLevel::kInfo, msg, attrs); }
void Logger::Warn(std::string_view msg, std::vector<LogAttr> attrs) const { Log(LogLevel::kWarn, msg, attrs); }
void Logger::Error(std::string_view msg, std::vector<LogAttr> attrs) const { Log(LogLevel::kError, msg, attrs); }

}  // namespace qv
