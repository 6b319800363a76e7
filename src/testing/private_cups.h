// Test support: the private cupsd that tests print to.
//
// scripts/test.sh starts one for the whole run and names it in
// QV_TEST_CUPS_SERVER and QV_TEST_CUPS_DIR; a test binary run by hand starts
// its own with scripts/cups/start.sh and stops it at exit. Either way
// CUPS_SERVER points the CUPS tools at it. Queues: instant, slow, fancy-ppd,
// paused (see scripts/cups/start.sh).
#pragma once

#include <string>

namespace qv::test {

class PrivateCups {
 public:
  // The shared instance; Problem() says why there is none.
  static PrivateCups& Get();

  const std::string& Server() const { return server_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Problem() const { return problem_; }

  // Whether this is a CI run, where a missing cupsd fails instead of skipping.
  static bool UnderCI();

 private:
  PrivateCups();
  ~PrivateCups();

  std::string server_, dir_, problem_;
  bool started_ = false;
};

}  // namespace qv::test

// In a fixture's SetUp: skips the test (fails it under CI) when there is no cupsd.
#define QV_REQUIRE_PRIVATE_CUPS()                                                        \
  do {                                                                                   \
    const std::string& qv_cups_problem = ::qv::test::PrivateCups::Get().Problem();       \
    if (!qv_cups_problem.empty()) {                                                      \
      if (::qv::test::PrivateCups::UnderCI()) FAIL() << "no cupsd: " << qv_cups_problem; \
      GTEST_SKIP() << "no cupsd: " << qv_cups_problem;                                   \
    }                                                                                    \
  } while (0)
