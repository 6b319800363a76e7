// Errors as values.
//
// An Error is either empty (no error) or an immutable chain of nodes: each
// node has the full text it prints and an optional wrapped cause that stays
// attached, so callers further up can still test for it. Two ways to test:
//   - Is(sentinel): a fixed error value compared by identity through wrapping;
//   - As<Detail>(): an error recognised by its kind (a Detail subclass).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// Extra data carried by an error of a given kind. Subclass it, then find it
// again through any wrapping with Error::As<YourDetail>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // A new error whose text is fully formed by the caller and which keeps
  // `cause` attached (the "%w" of a format that does not end in the cause).
  static Error WithCause(std::string text, Error cause);
  // "context: cause", with the cause kept attached.
  static Error Wrap(std::string_view context, Error cause);
  // An error of a kind: `detail` can be found again with As<>().
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The text the error prints; empty for the empty error.
  const std::string& text() const;
  // The wrapped cause, or the empty error.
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

// Result of an operation that yields a value or fails.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design

  bool ok() const { return err.ok(); }
};

}  // namespace qv
