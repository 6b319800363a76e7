/*
 * Provides quoting with escapes, compact duration text, ASCII white-space trimming and splitting,
 * joining, and ASCII case-insensitive comparison. Quote walks the text with utf8::Decode and
 * utf8::IsPrint. The other helpers work on bytes and often return views into the input, which live
 * only as long as that input.
 */
#include "base/strings.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace qv {

namespace {

// Emits exactly `digits` lowercase hex digits, most significant first: 0xAD at 4 digits takes
// shifts 12, 8, 4 and 0 and gives 00ad.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, size] = utf8::Decode(s);
    // Only an invalid single byte is written as \xNN of the raw byte. A correctly encoded U+FFFD
    // decodes with size 3 and, being printable, is copied unchanged.
    if (r == utf8::kReplacementChar && size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (utf8::IsPrint(r)) {
      out.append(s.substr(0, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative int64 representable, because its
  // magnitude 2^63 fits in uint64.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  // Fraction of a unit with trailing zeros dropped, e.g. 1500 at 3 digits -> "1.5".
  auto fraction = [](uint64_t v, int digits) {
    std::string frac;
    bool print = false;
    // Digits are taken from the right, and print turns on at the first non-zero one, so trailing
    // zeros are dropped; what is left of v is the whole part.
    for (int i = 0; i < digits; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string out = std::to_string(v);
    if (print) out += "." + frac;
    return out;
  };

  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fraction(u, 3) + "\u00b5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t nanos = u % 1'000'000'000ULL;
    // The seconds within the minute and the nanoseconds share one 9-digit fraction: for
    // 1h2m3.004s, secs is 3723, so 3*10^9 + 4,000,000 gives 3.004.
    std::string s = fraction(secs % 60 * 1'000'000'000ULL + nanos, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Once there are minutes, the minutes within the hour print even when zero, while hours are
      // never reduced, so 100h prints as 100h0m0s.
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Only A to Z are folded; every other byte, including UTF-8 bytes, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimWhitespace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace qv
