/*
 * Decodes and encodes single UTF-8 characters and tells which code points print as themselves.
 * Quote and the log quoting check step through text by using Decode and IsPrint together.
 */
#include "base/utf8.h"

#include <string>

namespace qv::utf8 {

Decoded Decode(std::string_view s) {
  // Empty input yields size 0; the shown callers loop only while input remains, so they never
  // receive it.
  if (s.empty()) return {kReplacementChar, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // A truncated sequence, or a following byte that is not 10xxxxxx, rejects only the lead byte, so
  // the next byte is decoded afresh.
  if (s.size() < n) return {kReplacementChar, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below min 0x80), values past U+10FFFF and
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // Two bytes carry 11 bits: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // Not printable: C1 controls, separators, format characters, surrogates,
  // private use and non-characters.
  static constexpr Range kNotPrint[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return r <= 0x10FFFF;
}

}  // namespace qv::utf8
