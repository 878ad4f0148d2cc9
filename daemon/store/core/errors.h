#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace store {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// No row where one was asked for; `label` is the table name.
struct NotFoundError : tolvane::ErrorKind {
  explicit NotFoundError(std::string l) : label(std::move(l)) {}
  std::string label;
};

// More than one row where exactly one was asked for.
struct NotSingularError : tolvane::ErrorKind {
  explicit NotSingularError(std::string l) : label(std::move(l)) {}
  std::string label;
};

// The request itself is incomplete; its text is its cause's text.
struct ValidationError : tolvane::ErrorKind {
  explicit ValidationError(std::string name) : Name(std::move(name)) {}
  std::string Name;
};

// The database refused a write for a unique index or a foreign key; the
// cause is the database's own error.
struct ConstraintError : tolvane::ErrorKind {
  explicit ConstraintError(std::string m) : msg(std::move(m)) {}
  std::string msg;
};

Error NewNotFoundError(std::string_view label);
Error NewNotSingularError(std::string_view label);
Error NewValidationError(std::string_view name, Error cause);
Error NewConstraintError(Error cause);

// True when the error or any error in its chain of causes is a NotFoundError.
bool IsNotFound(const Error& error);
template <class T>
bool IsNotFound(const Result<T>& result) {
  return !result.has_value() && IsNotFound(result.error());
}

// Success for a NotFoundError, the error unchanged otherwise.
Status MaskNotFound(Status status);
// A missing row becomes an absent record.
template <class T>
Result<std::shared_ptr<T>> MaskNotFound(Result<std::shared_ptr<T>> result) {
  if (IsNotFound(result)) return std::shared_ptr<T>();
  return result;
}

// A database failure counts as a constraint failure when its text says so.
bool IsConstraintFailure(const Error& error);
// The error as a ConstraintError when it is one, unchanged otherwise.
Error MapConstraint(Error error);

}  // namespace store
