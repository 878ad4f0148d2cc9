/*
 * Builds the store's typed errors and recognises them again. Each constructor joins a readable
 * text with a kind object that can be found later without parsing the text. Database failures
 * arrive without such a kind, so they are told apart by their wording and then wrapped.
 */
#include "daemon/store/core/errors.h"

namespace store {

Error NewNotFoundError(std::string_view label) {
  return Error("store: " + std::string(label) + " not found")
      .WithKind(std::make_shared<NotFoundError>(std::string(label)));
}

Error NewNotSingularError(std::string_view label) {
  return Error("store: " + std::string(label) + " not singular")
      .WithKind(std::make_shared<NotSingularError>(std::string(label)));
}

Error NewValidationError(std::string_view name, Error cause) {
  // The text is copied out first because the cause itself is moved into the new error.
  std::string text = cause.Message();
  return Error(std::move(text), std::move(cause))
      .WithKind(std::make_shared<ValidationError>(std::string(name)));
}

Error NewConstraintError(Error cause) {
  std::string msg = cause.Message();
  return Error("store: constraint failed: " + msg, std::move(cause))
      .WithKind(std::make_shared<ConstraintError>(std::move(msg)));
}

bool IsNotFound(const Error& error) { return error.Find<NotFoundError>() != nullptr; }

Status MaskNotFound(Status status) {
  if (!status && IsNotFound(status.error())) return {};
  return status;
}

bool IsConstraintFailure(const Error& error) {
  const std::string& text = error.Message();
  // Matches SQLite's wording; other refusals, such as a NOT NULL failure, pass through
  // MapConstraint unchanged.
  return text.find("UNIQUE constraint failed") != std::string::npos ||
         text.find("FOREIGN KEY constraint failed") != std::string::npos;
}

Error MapConstraint(Error error) {
  if (IsConstraintFailure(error)) return NewConstraintError(std::move(error));
  return error;
}

}  // namespace store
