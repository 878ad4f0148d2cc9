#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "daemon/web/http.h"

// The answers of the local API's routes.

namespace web::api {

// Whether a route declares its answer as JSON ("Content-Type:
// application/json"); routes that do not leave the type to the server.
enum class Typed { kJson, kUntyped };

// Status 200 with no body.
Response EmptyReply(Typed typed);

// Status 200 with the document as the JSON writer gives it (keys in order,
// <, > and & escaped, shortest numbers) and a newline. A document the
// writer refuses answers 500 with the writer's text.
Response JsonReply(const nlohmann::ordered_json& document, Typed typed);
// Status 200 with JSON text already written (json::Writer) and a newline.
Response JsonTextReply(std::string text, Typed typed);

// An error answer: `status`, "text/plain; charset=utf-8", "nosniff", and
// the text with a newline.
Response ErrorReply(int status, std::string_view text);
// 500 with the error's text: an operation below the route failed.
Response FailureReply(const tolvane::Error& error);
// 400 with the error's text: the path or the body cannot be read.
Response BadRequestReply(const tolvane::Error& error);
// 401 "Unauthorized": no active session.
Response UnauthorizedReply();

}  // namespace web::api
