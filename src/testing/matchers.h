// gMock matchers and printers for Error and Result:
//   EXPECT_THAT(LoadConfig(path), IsOk());
//   EXPECT_THAT(Parse("[1]"), IsOkAndHolds(Field(&Config::device_id, "d")));
//   EXPECT_THAT(client.Enroll(ctx, "bad"), ErrorText(HasSubstr("invalid_token")));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>

#include "base/error.h"

namespace qv {

void PrintTo(const Error& error, std::ostream* os);

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "value " << ::testing::PrintToString(result.value());
  } else {
    PrintTo(result.error(), os);
  }
}

namespace test {
namespace internal {

inline const Error& ErrorOf(const Error& error) { return error; }
template <typename T>
const Error& ErrorOf(const Result<T>& result) {
  return result.error();
}

}  // namespace internal

// An ok Error, or a Result that holds a value.
MATCHER(IsOk, "is ok") {
  const Error& error = internal::ErrorOf(arg);
  if (!error.ok()) *result_listener << "failed with \"" << error.text() << "\"";
  return error.ok();
}

// A Result whose value matches `value_matcher`.
// The value's type is not known where the description is made, so the
// mismatch explanation carries the details.
MATCHER_P(IsOkAndHolds, value_matcher, negation ? "does not hold a matching value" : "holds a matching value") {
  if (!arg.ok()) {
    *result_listener << "failed with \"" << arg.error().text() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(value_matcher, arg.value(), result_listener);
}

// A failed Error or Result whose text matches `text_matcher` (a string or a matcher).
MATCHER_P(ErrorText, text_matcher, "fails with a text that " + ::testing::DescribeMatcher<std::string>(text_matcher)) {
  const Error& error = internal::ErrorOf(arg);
  if (error.ok()) {
    *result_listener << "is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(text_matcher, error.text(), result_listener);
}

}  // namespace test
}  // namespace qv
