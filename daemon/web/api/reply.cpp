/*
 * Builds the answers of the local API's routes; successes share Declare for the type, and errors
 * go through ErrorReply as plain text.
 */
#include "daemon/web/api/reply.h"

#include "common/json.h"

namespace web::api {
namespace {

void Declare(Response& response, Typed typed) {
  if (typed == Typed::kJson) response.SetHeader("Content-Type", "application/json");
}

}  // namespace

Response EmptyReply(Typed typed) {
  Response response;
  Declare(response, typed);
  return response;
}

Response JsonReply(const nlohmann::ordered_json& document, Typed typed) {
  auto text = tolvane::json::Marshal(document);
  // The failure answer is plain text and never comes back through Marshal, so a refused document
  // cannot loop here.
  if (!text) return FailureReply(text.error());
  return JsonTextReply(*std::move(text), typed);
}

Response JsonTextReply(std::string text, Typed typed) {
  Response response;
  Declare(response, typed);
  response.body = std::move(text);
  // Added here, so callers pass text without a final newline.
  response.body += '\n';
  return response;
}

Response ErrorReply(int status, std::string_view text) { return TextResponse(status, text); }

Response FailureReply(const tolvane::Error& error) { return ErrorReply(500, error.Message()); }

Response BadRequestReply(const tolvane::Error& error) { return ErrorReply(400, error.Message()); }

Response UnauthorizedReply() { return ErrorReply(401, "Unauthorized"); }

}  // namespace web::api
