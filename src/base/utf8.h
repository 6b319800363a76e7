// UTF-8 decoding and the character classes that quoting and JSON need.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::utf8 {

// U+FFFD, what an undecodable byte stands for.
constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the start of `s`. Each byte of an invalid or
// truncated sequence decodes on its own as kReplacementChar with size 1, so a
// caller can escape it and carry on with the next byte.
struct Decoded {
  char32_t code_point;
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
