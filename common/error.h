#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

// Extra meaning that an error can carry (the data layer's error kinds, for
// instance). Callers find it anywhere in a cause chain with Error::Find.
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
};

// An error value: its full text, an optional cause (the wrapped error, as
// with "%w"), an optional kind and an optional OS error code.
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // context + ": " + cause's text, keeping the cause reachable.
  static Error Wrap(std::string_view context, const Error& cause);

  Error WithKind(std::shared_ptr<const ErrorKind> kind) const;
  Error WithCode(int64_t code) const;

  const std::string& Message() const { return node_->message; }
  // The wrapped error, or nullptr at the end of the chain.
  const Error* Cause() const { return node_->cause.get(); }
  std::optional<int64_t> Code() const;

  // The kind of this error itself, when it is a K.
  template <class K>
  const K* As() const {
    return dynamic_cast<const K*>(node_->kind.get());
  }
  // The first error in the chain (this one first) whose kind is a K.
  template <class K>
  const K* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const K* k = e->As<K>()) return k;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorKind> kind;
    std::optional<int64_t> code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tolvane
