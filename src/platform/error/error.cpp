/*
 * Builds errors as immutable nodes linked by cause pointers, and answers questions about them by
 * walking those links. The constructors and factories fill a new node that shares ownership of the
 * cause's node, so a chain lives as long as an error that refers to it. Lookups start at the
 * error's own node and move towards the root cause.
 */
#include "platform/error/error.h"

namespace nta {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, false, {}})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), cause.node_, 0, false, {}})) {}

Error Error::Sentinel(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0, true, {}}));
}

Error Error::WithCode(int code, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code, false, {}}));
}

Error Error::WithCode(int code, std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, code, false, {}}));
}

Error Error::WithCodeAndDetail(int code, std::string detail, std::string text, const std::optional<Error>& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), cause ? cause->node_ : nullptr, code, false, std::move(detail)}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    // The match by value looks at code and text only, not at detail or cause. A sentinel on either
    // side matches by node identity alone, so two sentinels with the same text stay distinct.
    if (!target.node_->sentinel && !n->sentinel && n->code == target.node_->code && n->text == target.node_->text)
      return true;
  }
  return false;
}

std::optional<Error> Error::FindCode() const {
  // Walks owning pointers, because the match is returned as an Error sharing that node.
  for (auto n = node_; n; n = n->cause) {
    if (n->code != 0) return Error(n);
  }
  return std::nullopt;
}

namespace detail {

Error WrapFormatted(const Error& cause, std::string what) {
  what += ": ";
  what += cause.Text();
  return Error(std::move(what), cause);
}

}  // namespace detail

}  // namespace nta
