/*
 * Builds immutable error chains: each constructor allocates one shared node, and Wrap prefixes its
 * context onto the cause's text while keeping the cause's node linked, so Is can match a sentinel
 * by node identity anywhere down the chain.
 */
#include "base/error.h"

namespace qv {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::WithCause(std::string text, Error cause) {
  // An ok cause has a null node, so the chain simply ends here.
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), nullptr}));
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(detail)}));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An ok target matches only an ok error.
  if (target.node_ == nullptr) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace qv
