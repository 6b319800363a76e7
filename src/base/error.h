// Errors as values.
//
// An Error is either ok (no failure) or an immutable chain of nodes: each
// node has the full text it prints and an optional wrapped cause that stays
// attached, so callers further up can still test for it. Two ways to test:
//   - Is(sentinel): a fixed error value compared by identity through wrapping;
//   - As<Detail>(): an error recognised by its kind (a Detail subclass).
//
// A Result<T> holds either a value or a failed Error, never both.
// RETURN_IF_ERROR and ASSIGN_OR_RETURN pass a failure up unchanged.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// Extra data carried by an error of a given kind. Subclass it, then find it
// again through any wrapping with Error::As<YourDetail>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // The ok error: no failure.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // A new error whose text is fully formed by the caller and which keeps
  // `cause` attached (the cause need not end the text).
  static Error WithCause(std::string text, Error cause);
  // "context: cause", with the cause kept attached.
  static Error Wrap(std::string_view context, Error cause);
  // An error of a kind: `detail` can be found again with As<>().
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);

  bool ok() const { return node_ == nullptr; }

  // The text the error prints; empty when ok.
  const std::string& text() const;
  // The wrapped cause; ok when there is none.
  Error cause() const;

  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;

  // The first detail of type D along the chain, or null.
  template <typename D>
  const D* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const D*>(n->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A value, or the Error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)
  // `error` must be a failure: a Result never holds an ok Error.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT(google-explicit-constructor)
    if (std::get<1>(state_).ok()) std::abort();
  }

  bool ok() const { return state_.index() == 0; }

  // The failure; ok when the Result holds a value.
  const Error& error() const& {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(state_);
  }
  Error error() && { return ok() ? Error() : std::get<1>(std::move(state_)); }

  // The value; the Result must hold one.
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace qv

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the failed Error of `expr` (an Error) from the enclosing function.
#define RETURN_IF_ERROR(expr)              \
  do {                                     \
    ::qv::Error qv_error_ = (expr);        \
    if (!qv_error_.ok()) return qv_error_; \
  } while (false)

// Declares or assigns `lhs` from the value of `rexpr` (a Result), or returns
// its failed Error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, rexpr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, rexpr)
#define QV_ASSIGN_OR_RETURN_IMPL(result, lhs, rexpr)  \
  auto result = (rexpr);                              \
  if (!result.ok()) return std::move(result).error(); \
  lhs = std::move(result).value()
