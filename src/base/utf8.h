// UTF-8 decoding and the character classes that quoting and JSON need.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at the start of `s`. An invalid or truncated
// sequence decodes as kRuneError with size 1, the way Go's decoder does.
struct Decoded {
  char32_t rune;
  size_t size;
};
Decoded Decode(std::string_view s);

void Append(std::string& out, char32_t r);

// Whether a character prints as itself: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Controls, format characters,
// separators other than the space, surrogates and private-use characters
// do not.
bool IsPrint(char32_t r);

}  // namespace qv::utf8
