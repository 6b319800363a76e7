#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(Error, EmptyIsNoError) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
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
  EXPECT_EQ(Error::New("plain").As<CodeDetail>(), nullptr);
}

}  // namespace
}  // namespace qv
