#include "devservice/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace qv::devservice {

std::string RandomToken(std::string_view prefix) {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a random source no token would be secret; nothing sensible is left to do.
    std::fputs("qv-devservice: no random bytes from OpenSSL\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace qv::devservice
