/*
 * Records the secrets and the texts that a test supplies. ExpectNone then searches each text for
 * each secret and reports every hit as a gtest failure that shows the line containing it.
 */
#include "testing/secrets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace qv::test {

void SecretScan::AddSecret(std::string secret) {
  // A short secret would match ordinary text and prove nothing.
  if (secret.size() < 6) {
    ADD_FAILURE() << "secret too short to look for: \"" << secret << "\"";
    return;
  }
  secrets_.push_back(std::move(secret));
}

void SecretScan::AddBasicAuth(const std::string& user, const std::string& password) {
  AddSecret(password);
  std::string plain = user + ":" + password;
  // Base64 output takes 4 bytes for every 3 input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes; "ann:secret" has 10 bytes, so 4*4+1 = 17, and n is 16.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // This drops the trailing NUL, leaving only the encoded text.
  encoded.resize(static_cast<size_t>(n));
  AddSecret(encoded);
}

void SecretScan::AddText(std::string where, std::string text) {
  texts_.emplace_back(std::move(where), std::move(text));
}

void SecretScan::ExpectNone() const {
  for (const auto& [where, text] : texts_) {
    for (const auto& secret : secrets_) {
      // Only the first occurrence of a secret in each text is reported.
      size_t at = text.find(secret);
      if (at == std::string::npos) continue;
      // The failure shows the full line around the hit: from just after the preceding newline (or
      // the start) up to the next newline (or the end).
      size_t from = text.rfind('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      size_t to = text.find('\n', at);
      ADD_FAILURE() << "secret \"" << secret << "\" in " << where << ": "
                    << text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
  }
}

}  // namespace qv::test
