// Test support: fails the test when a secret shows up in what the agent said.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

// Collects the secrets a test handed the agent and the texts the agent wrote
// (log lines, reports, files), and checks that no text holds any secret.
class SecretScan {
 public:
  void AddSecret(std::string secret);
  // The password and the Authorization value that carries it.
  void AddBasicAuth(const std::string& user, const std::string& password);
  // `where` names the text in a failure, e.g. "stderr of run 2".
  void AddText(std::string where, std::string text);
  // One failure for each secret found in a text.
  void ExpectNone() const;

 private:
  std::vector<std::string> secrets_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

}  // namespace qv::test
