/*
 * Builds error values over shared, constant nodes: copying an Error shares its node, so WithKind
 * and WithCode clone the node rather than change what other copies see.
 */
#include "common/error.h"

namespace tolvane {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr, std::nullopt})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<Node>(Node{std::move(message),
                                        std::make_shared<const Error>(std::move(cause)), nullptr,
                                        std::nullopt})) {}

// The new node has no kind or code of its own; both stay on the cause, reachable through the
// chain.
Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text), cause);
}

Error Error::WithKind(std::shared_ptr<const ErrorKind> kind) const {
  auto node = std::make_shared<Node>(*node_);
  node->kind = std::move(kind);
  return Error(std::move(node));
}

Error Error::WithCode(int64_t code) const {
  auto node = std::make_shared<Node>(*node_);
  node->code = code;
  return Error(std::move(node));
}

// The outermost code wins over those of its causes.
std::optional<int64_t> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code) return e->node_->code;
  }
  return std::nullopt;
}

}  // namespace tolvane
