// The routes of the account: logging in and out, the balance, the
// currency rates and the display settings.
#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"
#include "daemon/account/balance.h"
#include "daemon/account/currency.h"
#include "daemon/account/locale.h"
#include "daemon/account/session.h"
#include "daemon/app/app.h"
#include "daemon/service/api.h"
#include "daemon/web/api/body.h"
#include "daemon/web/api/handlers.h"
#include "daemon/web/api/reply.h"

namespace web::api {

using Json = nlohmann::ordered_json;

namespace {

// Every answer of the login, failures included, names its method for the
// browser.
Response LoginReply(Response response) {
  response.SetHeader("Access-Control-Allow-Methods", "POST");
  return response;
}

// The cause of a failed login goes to the log (the password never does):
// a login that fails is the one thing a newcomer needs explained.
// A build without a mining service of its own answers 503, so that the
// page says that instead of blaming the connection or the password.
constexpr int kNoServiceConfigured = 503;

Response FailedLogin(const tolvane::Error& error, std::optional<int> status = std::nullopt) {
  tolvane::log::Printf("failed to log in: {}", tolvane::LogText(error.Message()));
  if (status) return LoginReply(ErrorReply(*status, error.Message()));
  // No answer from the service at all (its address does not resolve, the
  // connection or TLS fails, it times out): 502, so that the page says the
  // service cannot be reached rather than blaming the password.
  if (net::IsUnreachable(error)) return LoginReply(ErrorReply(502, error.Message()));
  return LoginReply(FailureReply(error));
}

}  // namespace

Response HandlePostLogin(app::App& app, const Request& request) {
  std::string username, password, secret;
  if (auto s = DecodeBody(
          request.body, "RequestLogin",
          {Field("username", username), Field("password", password), Field("secret", secret)});
      !s) {
    return LoginReply(BadRequestReply(s.error()));
  }
  // A build without a service of its own: say so, rather than that the
  // placeholder cannot be reached.
  if (const std::string origin = service::CurrentOptions().base_url;
      service::IsPlaceholderOrigin(origin)) {
    return FailedLogin(tolvane::Error(fmt::format(
                           "no mining service is configured in this build: its address {} is "
                           "a placeholder",
                           origin)),
                       kNoServiceConfigured);
  }
  // A refused login answers with the service's own reply in the text, so
  // that the page can show its message and ask for the second factor.
  auto token = service::TolvaneApiLogin(username, password, secret);
  if (!token) return FailedLogin(token.error());
  if (auto created = account::CreateUserSession(app.client, app.clock, username, *token);
      !created) {
    return FailedLogin(created.error());
  }
  return LoginReply(EmptyReply(Typed::kJson));
}

Response HandlePostLogout(app::App& app, const Request&) {
  // The page sends no body here.
  if (auto ended = account::EndUserSessions(app.client, app.clock); !ended) {
    return FailureReply(ended.error());
  }
  return EmptyReply(Typed::kJson);
}

Response HandleGetBalance(app::App& app, const Request&) {
  // Never between the statements that store one reading.
  std::lock_guard lock(app.mutex);
  if (auto loaded = app.LoadUserSession(); !loaded) return FailureReply(loaded.error());
  if (!app.session.load()) return UnauthorizedReply();
  auto balance = account::GetBalance(app.client, app.session);
  if (!balance) return FailureReply(balance.error());
  if (!*balance) return ErrorReply(500, "Balance not loaded yet");
  return JsonReply(Json{{"total", (*balance)->Total}, {"withdrawable", (*balance)->Withdrawable}},
                   Typed::kJson);
}

Response HandleGetCurrencyRates(app::App& app, const Request&) {
  auto rates = account::CurrencyRates(app.client);
  if (!rates) return FailureReply(rates.error());
  // In ascending order of the codes.
  Json document = Json::object();
  for (const auto& [code, rate] : *rates) document[code] = rate;
  return JsonReply(document, Typed::kJson);
}

Response HandleGetConfiguration(app::App& app, const Request&) {
  auto language = account::Language(*app.system);
  if (!language) return FailureReply(language.error());
  std::string currency = account::DisplayCurrency(app.country);
  return JsonReply(Json{{"language", *language}, {"currency", currency}}, Typed::kJson);
}

}  // namespace web::api
