/*
 * Connects the local API's paths to their handlers and stores the finished router in the
 * application object. NewRouter registers the web interface's files under a catch-all pattern,
 * then the list from Routes, and gives up at the first pattern the router refuses. Handlers that
 * need the application are bound to it by reference, and those that wait on the service also pass
 * through one shared bound. InitMux wraps the result in error reporting outside development.
 */
#include "daemon/web/api/routes.h"

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "daemon/app/app.h"
#include "daemon/web/api/handlers.h"
#include "daemon/web/api/reply.h"
#include "daemon/web/bounded.h"
#include "daemon/web/files.h"
#include "daemon/web/recover.h"
#include "daemon/web/router.h"
#include "daemon/web/server.h"
#include "daemon/web/ui.h"

namespace web::api {
namespace {

using AppHandler = Response (*)(app::App&, const Request&);

// Routes that wait on the service hold at most half of the server's
// workers between them; the other half always serves the routes that
// answer from the daemon alone.
const int kOutsideLimit = ServerOptions{}.workers / 2;
constexpr std::string_view kServiceBusy =
    "the service has not answered earlier requests yet: try again later";

// The routes in registration order, each path's preflight first.
std::vector<std::pair<std::string, Handler>> Routes(app::App& app) {
  // The closures keep a reference to `app` and end up inside `app.mux`, so the application object
  // must stay at its address for as long as the router serves.
  auto bind = [&app](AppHandler handler) -> Handler {
    return [&app, handler](const Request& request) { return handler(app, request); };
  };
  // 502, as when the service cannot be reached: the page says so.
  const OutsideBound outside(kOutsideLimit);
  // Login and the update check draw on one count: with 8 workers the limit is 4, so three logins
  // and one update check in progress make the next request of either kind get its busy answer.
  // Fewer than two workers would give a limit of 0 and refuse them all. `outside` itself may go
  // when Routes returns, since Around copies the shared count into each handler.
  auto calls_out = [&](AppHandler handler, Response busy) {
    return outside.Around(bind(handler), std::move(busy));
  };
  Response busy = ErrorReply(502, kServiceBusy);
  // The bound sends this answer without running HandlePostLogin, so a header that a refused login
  // should carry has to be set here.
  Response busy_login = busy;
  busy_login.SetHeader("Access-Control-Allow-Methods", "POST");
  const std::string json = "Content-Type";
  return {
      {"OPTIONS /login", PreflightHandler("POST", "Content-Type, Accept")},
      {"POST /login", calls_out(HandlePostLogin, busy_login)},
      {"OPTIONS /logout", PreflightHandler("POST", json)},
      {"POST /logout", bind(HandlePostLogout)},
      {"OPTIONS /balance", PreflightHandler("GET", json)},
      {"GET /balance", bind(HandleGetBalance)},
      {"OPTIONS /pause", PreflightHandler("GET, PUT", json)},
      {"GET /pause", bind(HandleGetPause)},
      {"PUT /pause", bind(HandlePutPause)},
      {"OPTIONS /devices", PreflightHandler("GET, PATCH", json)},
      {"GET /devices", bind(HandleGetDevices)},
      {"OPTIONS /devices/{id}/configuration", PreflightHandler("PATCH", json)},
      {"PATCH /devices/{id}/configuration", bind(HandlePatchDevicesConfiguration)},
      {"OPTIONS /devices/{deviceID}/algorithm-combinations/{algorithmCombinationID}/configuration",
       PreflightHandler("PATCH", json)},
      {"PATCH /devices/{deviceID}/algorithm-combinations/{algorithmCombinationID}/configuration",
       bind(HandlePatchDevicesAlgorithmCombinationsConfiguration)},
      {"OPTIONS /devices/{deviceID}/algorithm-combinations/{algorithmCombinationID}/miners/"
       "{minerID}/configuration",
       PreflightHandler("PATCH", json)},
      {"PATCH /devices/{deviceID}/algorithm-combinations/{algorithmCombinationID}/miners/"
       "{minerID}/configuration",
       bind(HandlePatchDevicesAlgorithmCombinationsMinersConfiguration)},
      {"OPTIONS /benchmark/reset", PreflightHandler("POST", json)},
      {"POST /benchmark/reset", bind(HandlePostBenchmarkReset)},
      {"OPTIONS /currency-rates", PreflightHandler("GET", json)},
      {"GET /currency-rates", bind(HandleGetCurrencyRates)},
      {"OPTIONS /configuration", PreflightHandler("GET", json)},
      {"GET /configuration", bind(HandleGetConfiguration)},
      {"OPTIONS /version", PreflightHandler("GET", json)},
      {"GET /version", bind(HandleGetVersion)},
      {"OPTIONS /update", PreflightHandler("GET, POST, DELETE", json)},
      {"GET /update", calls_out(HandleGetUpdate, busy)},
      {"POST /update", bind(HandlePostUpdate)},
      {"OPTIONS /update/progress", PreflightHandler("GET", json)},
      {"GET /update/progress", bind(HandleGetUpdateProgress)},
  };
}

}  // namespace

tolvane::Result<Handler> NewRouter(app::App& app) {
  Router router;
  auto files = FileServer(webui::Files(), "dist");
  if (!files) return tolvane::Fail(files.error());
  // Every request that no route takes, whatever its method: a path that a
  // route serves under other methods only is answered 404 there as well.
  if (tolvane::Status s = router.Handle("/*", *std::move(files)); !s)
    return tolvane::Fail(s.error());
  // The vector that Routes returns lives until the loop ends, so each handler can be moved out of
  // it.
  for (auto& [pattern, handler] : Routes(app)) {
    if (tolvane::Status s = router.Handle(pattern, std::move(handler)); !s) {
      return tolvane::Fail(s.error());
    }
  }
  return router.AsHandler();
}

tolvane::Status InitMux(app::App& app) {
  auto router = NewRouter(app);
  if (!router) return tolvane::Fail(router.error());
  // A substring test on the lowered name: "Development" and "my-dev" both match, "production" does
  // not.
  bool development = tolvane::AsciiLower(app.settings.environment).find("dev") != std::string::npos;
  app.mux = development ? *std::move(router) : WithErrorReporting(*std::move(router));
  return {};
}

}  // namespace web::api
