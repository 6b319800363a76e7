/*
 * Tests for Error and Result. An empty Error counts as success. Wrap writes "context: cause" and
 * keeps the cause reachable by identity. WithCause keeps a cause behind free text. As finds an
 * attached detail anywhere in a wrap chain. The Result tests cover holding either a value or an
 * error, moving a value out, and the ASSIGN_OR_RETURN and RETURN_IF_ERROR macros passing the first
 * failure up unchanged.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/matchers.h"

namespace qv {
namespace {

// Detail payload attached with WithDetail; KindFoundThroughWrapping gets it back with
// As<CodeDetail> through two layers of Wrap.
struct CodeDetail : ErrorDetail {
  explicit CodeDetail(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(Error, EmptyIsNoError) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(err.cause().ok());
}

TEST(Error, WrapFormatsContextColonCauseAndKeepsIt) {
  Error base = Error::New("open /x: no such file or directory");
  Error wrapped = Error::Wrap("load config (run 'qvagent enroll' first)", base);
  EXPECT_EQ(wrapped.text(), "load config (run 'qvagent enroll' first): open /x: no such file or directory");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_EQ(wrapped.cause().text(), base.text());
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // Only this object and its wraps count as the sentinel; another Error with the same text does
  // not, even when it is wrapped itself.
  static const Error kSentinel = Error::New("device was revoked");
  Error lookalike = Error::New("device was revoked");
  Error deep = Error::Wrap("b", Error::Wrap("a", kSentinel));
  EXPECT_TRUE(deep.Is(kSentinel));
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_FALSE(Error::Wrap("x", lookalike).Is(kSentinel));
}

TEST(Error, WithCauseKeepsCauseInsideFreeText) {
  Error cause = Error::New("exit status 1");
  Error err = Error::WithCause("lp -d x: exit status 1: lp: Error", cause);
  EXPECT_EQ(err.text(), "lp -d x: exit status 1: lp: Error");
  EXPECT_TRUE(err.Is(cause));
}

TEST(Error, KindFoundThroughWrapping) {
  Error api = Error::WithDetail("gone (invalid_device_token)", std::make_shared<CodeDetail>("invalid_device_token"));
  Error wrapped = Error::Wrap("sync", Error::Wrap("post", api));
  const CodeDetail* d = wrapped.As<CodeDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, "invalid_device_token");
  // An error built without a detail yields nullptr from As.
  EXPECT_EQ(Error::New("plain").As<CodeDetail>(), nullptr);
}

Result<int> ParsePositive(int n) {
  if (n <= 0) return Error::New("not positive: " + std::to_string(n));
  return n;
}

Result<int> DoubledPositive(int n) {
  ASSIGN_OR_RETURN(int v, ParsePositive(n));
  return 2 * v;
}

Error CheckBoth(int a, int b) {
  // Each check returns at its first failure, so CheckBoth(-3, 0) reports -3 and ParsePositive(b)
  // is never called.
  RETURN_IF_ERROR(ParsePositive(a).error());
  RETURN_IF_ERROR(ParsePositive(b).error());
  return Error();
}

TEST(Result, HoldsAValueOrAnErrorNeverBoth) {
  Result<std::string> value = std::string("x");
  EXPECT_THAT(value, test::IsOkAndHolds("x"));
  EXPECT_TRUE(value.error().ok());
  EXPECT_EQ(value->size(), 1u);

  Result<std::string> failed = Error::New("boom");
  EXPECT_THAT(failed, test::ErrorText("boom"));
  EXPECT_FALSE(failed.ok());
}

TEST(Result, MovesOutItsValue) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  std::unique_ptr<int> p = *std::move(r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

TEST(Result, MacrosPassTheFirstFailureUpUnchanged) {
  EXPECT_THAT(DoubledPositive(4), test::IsOkAndHolds(8));
  EXPECT_THAT(DoubledPositive(-1), test::ErrorText("not positive: -1"));
  EXPECT_THAT(CheckBoth(1, 2), test::IsOk());
  EXPECT_THAT(CheckBoth(1, 0), test::ErrorText("not positive: 0"));
  EXPECT_THAT(CheckBoth(-3, 0), test::ErrorText("not positive: -3"));
}

TEST(ResultDeathTest, AnOkErrorIsNoFailure) {
  // Building a Result from an ok Error is expected to end the process, since a Result must hold
  // either a value or a real failure.
  EXPECT_DEATH({ Result<int> r{Error()}; }, "");
}

}  // namespace
}  // namespace qv
